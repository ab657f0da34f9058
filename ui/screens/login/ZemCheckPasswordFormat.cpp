#include "ZemCheckPasswordFormat.h"

#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>

#include "ui/screens/controls/ColorRGB.h"
#include "ui_ZemCheckPasswordFormat.h"

namespace ravaviza {

ZemCheckPasswordFormat::ZemCheckPasswordFormat(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ZemCheckPasswordFormat>()) {
    ui_->setupUi(this);
    viewDidLoad();
}

ZemCheckPasswordFormat::~ZemCheckPasswordFormat() = default;

QLabel* ZemCheckPasswordFormat::tipsLab() const {
    return ui_->tipsLab;
}

void ZemCheckPasswordFormat::viewDidLoad() {
    setAttribute(Qt::WA_TranslucentBackground);
    // Only a hint: clicks go to the field underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(RGB::fromRGB(0x666666));
    shadow->setBlurRadius(5);
    shadow->setOffset(0, 0);
    setGraphicsEffect(shadow);
}

void ZemCheckPasswordFormat::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The shape and the tip follow the callout's height, which each field sets.
    ui_->background->setGeometry(rect());
    ui_->tipsLab->setGeometry(8, 8, width() - 16, height() - 12);
}

void ZemCheckPasswordFormat::showBelow(QWidget* host, QWidget* field, int gap, int height) {
    if (!host || !field) return;
    if (field_ && field_ != field) field_->removeEventFilter(this);
    field_ = field;
    field->installEventFilter(this);
    const QPoint origin = field->mapTo(host, QPoint(0, field->height() + gap));
    if (parentWidget() != host) setParent(host);
    setGeometry(origin.x(), origin.y(), width(), height);
    show();
    raise();
}

bool ZemCheckPasswordFormat::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::FocusOut) {
        // A window that goes inactive keeps its field's focus, and the callout with it.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) hide();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace ravaviza
