#include "ImageExtension.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmapCache>

#include "platform/paths/Paths.h"

namespace ravaviza::Extension {
namespace {

// Whether the highest device pixel ratio of the screens is above 1; false before there is an app.
bool wantsDoubleScale() {
    return qGuiApp && qGuiApp->devicePixelRatio() > 1.0;
}

// "<dir>/a.png" -> "<dir>/a@2x.png"; a file name without an extension gets "@2x" at its end.
QString doubleScaleFile(const QString& file) {
    const qsizetype slash = file.lastIndexOf('/');
    const qsizetype dot = file.lastIndexOf('.');
    return dot > slash + 1 ? file.left(dot) + QStringLiteral("@2x") + file.mid(dot)
                           : file + QStringLiteral("@2x");
}

// `file`, or its 2x version when the screen wants it and it reads; nothing when `file` is absent,
// so whether an image exists does not depend on the screen.
QPixmap read(const QString& file) {
    if (!QFileInfo(file).isFile()) return {};
    if (wantsDoubleScale()) {
        QPixmap image(doubleScaleFile(file));
        if (!image.isNull()) {
            image.setDevicePixelRatio(2.0);
            return image;
        }
    }
    return QPixmap(file);
}

QPixmap load(const QString& name) {
    if (name.isEmpty()) return {};
    QPixmap image = read(QStringLiteral(":/hux/images/%1.png").arg(name));
    if (!image.isNull()) return image;
    return read(QString::fromStdString(paths::uiAppResources()) + "/" + name + ".png");
}

}  // namespace

QPixmap imageWithName(const QString& name) {
    const QString key =
        QStringLiteral("hux:") + name + (wantsDoubleScale() ? QStringLiteral("@2x") : QString());
    QPixmap image;
    if (QPixmapCache::find(key, &image)) return image;
    image = load(name);
    if (!image.isNull()) QPixmapCache::insert(key, image);
    return image;
}

QPixmap noSystemCacheImageWithName(const QString& name) {
    return load(name);
}

QPixmap imageWithName(const QString& name, const QString& type, const QString& bundle,
                      const QString& extraPath) {
    if (name.isEmpty()) return {};
    QString folder =
        (bundle.isEmpty() ? QString::fromStdString(paths::uiAppBundle()) : bundle) + "/Contents/Resources";
    if (!extraPath.isEmpty()) folder += "/" + extraPath;
    return read(folder + "/" + name + (type.isEmpty() ? QString() : "." + type));
}

}  // namespace ravaviza::Extension
