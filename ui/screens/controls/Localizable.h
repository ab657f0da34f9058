// The app's localisation tables: screen texts are keys ("Confirm", "Cancel", "Version", ...)
// looked up here, and so are the English texts the interface files hold ("Server", "Port", ...).
// There is one table per language, the resource ":/hux/<language>.lproj/Localizable.strings"
// (lines of "key" = "value";), English ("en") and Simplified Chinese ("zh-Hans"); the user's locale
// chooses one on first use. Every screen's texts live in it, so that a key has one text wherever
// it is shown. Files in ":/hux/strings/" are read after it in name order (tests add entries that
// way), as are entries given to addStrings. A key the chosen table lacks reads as in the English
// one; an unknown key reads as itself.
#pragma once

#include <QHash>
#include <QList>
#include <QLocale>
#include <QPair>
#include <QString>
#include <QStringList>

class QWidget;

namespace ravaviza::Localizable {

QString localizedString(const QString& key);

// The languages with a table, English first.
QStringList languages();
// The table for a locale: "zh-Hans" for Chinese written in simplified characters (or Chinese of
// mainland China or Singapore without a script), "en" for everything else.
QString languageForLocale(const QLocale& locale);
// The language in use: the first of the user's interface languages (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), unless setLanguage chose another.
QString language();
void setLanguage(const QString& language);
// A language's own table as shipped, without added entries.
QHash<QString, QString> tableOf(const QString& language);
// Replaces, in the widget and everything inside it, each label, button and window title and each
// placeholder whose text is a key with the key's text. For views just built from interface files.
void localizeTree(QWidget* root);
// Adds entries; a key already present takes the new text.
void addStrings(const QHash<QString, QString>& table);
// Adds the entries of a strings file (resource or path); false when it cannot be read.
bool addStringsFile(const QString& path);
// The entries of a strings text: "key" = "value"; lines, with \" \\ \n escapes and // or /* */
// comments.
QHash<QString, QString> parseStrings(const QString& text);
// The same entries in file order, repeats kept (a later repeat wins in parseStrings).
QList<QPair<QString, QString>> parseStringsEntries(const QString& text);

}  // namespace ravaviza::Localizable
