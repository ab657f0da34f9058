// Texts that must fit the view they are shown in: cut with an ellipsis at the end (never in the
// middle of a word's glyph, never silently), the whole text kept in the tool tip.
#pragma once

#include <QString>

class QFont;
class QLabel;

namespace ravaviza::TextFit {

// The text as a word-wrapped block of the given width shows it in at most maxLines lines: the
// text itself when it fits, else its first lines with the last one ended by "…".
QString elidedLines(const QString& text, const QFont& font, int width, int maxLines);

// A tool tip that shows the text as typed: markup in it is escaped, never drawn or loaded (a plain
// tool tip that looks like rich text would be rendered as such). Empty for an empty text.
QString plainToolTip(const QString& text);

// Puts the text into a one-line label, ended by "…" where it is wider than the label; the
// label's tool tip then carries the whole text.
void setElidedText(QLabel* label, const QString& text);

// As setElidedText for a label whose width a layout decides: the label no longer asks for its
// text's width, and the text is cut again whenever the label's width changes.
void keepElided(QLabel* label, const QString& text);

// The whole text of a label that keepElided fills (its shown text may end with "…").
QString fullText(const QLabel* label);

}  // namespace ravaviza::TextFit
