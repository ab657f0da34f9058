// The peer Hux's cost is read against: the least a Qt Widgets tray app is, a tray icon with a
// menu and one 420 x 600 window holding a focused text field, as Hux's first window does. Prints
// "READY" once its window is on screen (or at once with --hidden, which keeps it hidden).
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;

    QPixmap image(44, 44);
    image.fill(Qt::darkBlue);
    QSystemTrayIcon tray{QIcon(image)};
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();

    QWidget window;
    window.resize(420, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addStretch();
    if (hidden) {
        std::puts("READY");
        std::fflush(stdout);
        return app.exec();
    }
    window.show();
    field->setFocus();
    QTimer ready;
    ready.setInterval(1);
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
        ready.stop();
        std::puts("READY");
        std::fflush(stdout);
    });
    ready.start();
    return app.exec();
}
