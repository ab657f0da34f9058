// The app's texts in English and Simplified Chinese: both tables hold the same keys, every key the
// code and the interface files use has a text in both, the user's locale chooses the table, and a
// screen built in Chinese shows its interface file's texts in Chinese.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSet>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/qt/QtMainQueue.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempRootEnvironment.h"
#include "ui/screens/controls/Localizable.h"
#include "ui/screens/main/HuxServerSetingWinCtrl.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;

const auto* kRoot = testsupport::tempRootEnvironment("hux-language");

QString readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return QString::fromStdString(text.str());
}

// Keys named in the app's code: literal arguments of the lookups and of the login replies' keys.
// And the English texts of the interface files, which are looked up as keys when a view is built
// (texts marked notr and the Chinese texts the compliance screens are specified with stay as they are).
QSet<QString> keysInUse(QStringList* where) {
    static const QRegularExpression call(
        QStringLiteral(R"re(\b(?:localized|localizedString|Message::key|add)\(\s*)re"
                       R"re((?:QStringLiteral\(|QString::fromLatin1\(|QString::fromUtf8\()?"([^"]+)")re"));
    static const QRegularExpression uiText(QStringLiteral(
        R"re(<property name="(?:text|placeholderText|windowTitle|toolTip)"[^>]*>\s*<string>([ -;=?-~]*[A-Za-z][ -;=?-~]*)</string>)re"));
    QSet<QString> keys;
    const fs::path ui = fs::path(RAVAVIZA_TEST_SOURCE_DIR) / "ui";
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
        const std::string ext = entry.path().extension().string();
        const QRegularExpression* pattern = ext == ".ui"                     ? &uiText
                                            : (ext == ".cpp" || ext == ".h") ? &call
                                                                             : nullptr;
        if (!pattern) continue;
        auto matches = pattern->globalMatch(readAll(entry.path()));
        while (matches.hasNext()) {
            const QString key = matches.next().captured(1);
            // Names and codes that are the same in every language.
            if (key == QStringLiteral("Hux") || key == QStringLiteral("OTP") || key == QStringLiteral("PC"))
                continue;
            keys.insert(key);
            where->append(key + QStringLiteral(" in ") + QString::fromStdString(path));
        }
    }
    return keys;
}

TEST(Language, EveryKeyInUseHasAnEnglishAndAChineseText) {
    const QHash<QString, QString> english = Localizable::tableOf(QStringLiteral("en"));
    const QHash<QString, QString> chinese = Localizable::tableOf(QStringLiteral("zh-Hans"));
    ASSERT_GT(english.size(), 50);
    QStringList where;
    const QSet<QString> used = keysInUse(&where);
    ASSERT_GT(used.size(), 40) << "the code was found and read";
    for (const QString& key : used) {
        EXPECT_FALSE(english.value(key).isEmpty()) << "no English text: " << key.toStdString();
        EXPECT_FALSE(chinese.value(key).isEmpty()) << "no Chinese text: " << key.toStdString();
    }
    // Keys reached through variables (reply codes, states) are only in the tables: the same set.
    for (auto it = english.cbegin(); it != english.cend(); ++it)
        EXPECT_TRUE(chinese.contains(it.key())) << "only in English: " << it.key().toStdString();
    for (auto it = chinese.cbegin(); it != chinese.cend(); ++it) {
        EXPECT_TRUE(english.contains(it.key())) << "only in Chinese: " << it.key().toStdString();
        EXPECT_FALSE(it.value().isEmpty()) << it.key().toStdString();
    }
}

TEST(Language, TheLocaleChoosesTheTable) {
    struct Case {
        const char* locale;
        const char* language;
    };
    for (const Case& c : {Case{"zh_CN", "zh-Hans"}, Case{"zh_SG", "zh-Hans"}, Case{"zh-Hans-HK", "zh-Hans"},
                          Case{"zh_TW", "en"}, Case{"zh-Hant-CN", "en"}, Case{"en_US", "en"},
                          Case{"fr_FR", "en"}, Case{"C", "en"}})
        EXPECT_EQ(Localizable::languageForLocale(QLocale(QString::fromLatin1(c.locale))).toStdString(),
                  c.language)
            << c.locale;
}

TEST(Language, AScreenBuiltInChineseShowsChineseTexts) {
    qttest::qtApp();
    QtMainQueue mainQueue;
    const QString before = Localizable::language();
    Localizable::setLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(Localizable::localizedString(QStringLiteral("Confirm")), QStringLiteral("确定"));
    {
        HuxServerSetingWinCtrl sheet;
        QWidget* window = sheet.window();
        ASSERT_NE(window, nullptr);
        auto* host = window->findChild<QLineEdit*>(QStringLiteral("domainOrIPLab"));
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->placeholderText(), QStringLiteral("服务器地址或域名"));
        window->show();
        qttest::saveScreenshot(*window, "server-sheet-zh-Hans");
        window->hide();
    }
    Localizable::setLanguage(QStringLiteral("en"));
    EXPECT_EQ(Localizable::localizedString(QStringLiteral("Confirm")), QStringLiteral("OK"));
    Localizable::setLanguage(before);
}

}  // namespace

}  // namespace ravaviza
