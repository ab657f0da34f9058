#include "KeyboardActivation.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QTabBar>
#include <QTabWidget>

namespace ravaviza::KeyboardActivation {
namespace {

class Filter : public QObject {
  public:
    Filter(QAbstractButton* button, std::function<void(bool)> showFocus)
        : QObject(button), button_(button), showFocus_(std::move(showFocus)) {
        setObjectName(QStringLiteral("keyboardActivation"));
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != button_) return false;
        switch (event->type()) {
            case QEvent::KeyPress: {
                auto* key = static_cast<QKeyEvent*>(event);
                if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
                    button_->isEnabled()) {
                    button_->click();
                    return true;
                }
                break;
            }
            case QEvent::FocusIn:
                if (showFocus_) showFocus_(true);
                break;
            case QEvent::FocusOut:
                if (showFocus_) showFocus_(false);
                break;
            default:
                break;
        }
        return false;
    }

  private:
    QAbstractButton* button_;
    std::function<void(bool)> showFocus_;
};

}  // namespace

void enable(QAbstractButton* button, std::function<void(bool focused)> showFocus) {
    if (!button) return;
    button->setFocusPolicy(Qt::TabFocus);
    // Views that set themselves up again keep one filter.
    disable(button);
    button->installEventFilter(new Filter(button, std::move(showFocus)));
}

void disable(QAbstractButton* button) {
    if (!button) return;
    delete button->findChild<QObject*>(QStringLiteral("keyboardActivation"), Qt::FindDirectChildrenOnly);
}

void hideTabBar(QTabWidget* tabs) {
    if (!tabs) return;
    tabs->tabBar()->hide();
    tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    tabs->setFocusPolicy(Qt::NoFocus);
}

}  // namespace ravaviza::KeyboardActivation
