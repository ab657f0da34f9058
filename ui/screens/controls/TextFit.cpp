#include "TextFit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QSizePolicy>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

namespace ravaviza::TextFit {

QString elidedLines(const QString& text, const QFont& font, int width, int maxLines) {
    if (width <= 0 || maxLines <= 0) return text;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    int lastStart = 0;
    bool more = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines == maxLines) {
            more = true;
            break;
        }
        lastStart = line.textStart();
        ++lines;
    }
    layout.endLayout();
    if (!more) return text;
    // The last line kept takes the rest of the text, cut to the width with an ellipsis.
    const QFontMetrics metrics(font);
    QString rest = text.mid(lastStart);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QString last = metrics.elidedText(rest, Qt::ElideRight, width);
    // Text after a line break may fit one line; the ellipsis still says that more was cut.
    if (last == rest) last = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, width);
    return text.left(lastStart) + last;
}

QString plainToolTip(const QString& text) {
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setElidedText(QLabel* label, const QString& text) {
    if (!label) return;
    const int width = label->contentsRect().width();
    const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, width);
    label->setText(shown);
    label->setToolTip(shown == text ? QString() : plainToolTip(text));
}

namespace {

constexpr const char* kFullText = "ravavizaFullText";

// Cuts the label's text again when its width or font changes; one filter serves every label.
class ElideOnResize : public QObject {
  public:
    static ElideOnResize& instance() {
        static ElideOnResize* filter = new ElideOnResize;
        return *filter;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange ||
            event->type() == QEvent::StyleChange) {
            auto* label = static_cast<QLabel*>(watched);
            setElidedText(label, fullText(label));
        }
        return false;
    }
};

}  // namespace

void keepElided(QLabel* label, const QString& text) {
    if (!label) return;
    if (!label->property(kFullText).isValid()) {
        QSizePolicy policy = label->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        label->setSizePolicy(policy);
        label->setMinimumWidth(0);
        label->installEventFilter(&ElideOnResize::instance());
    }
    label->setProperty(kFullText, text);
    setElidedText(label, text);
}

QString fullText(const QLabel* label) {
    if (!label) return QString();
    const QVariant full = label->property(kFullText);
    return full.isValid() ? full.toString() : label->text();
}

}  // namespace ravaviza::TextFit
