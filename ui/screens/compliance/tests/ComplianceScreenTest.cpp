// The compliance screen over the real checker: the checks' commands answer from a table, their
// results come back through the real notification centre on the Qt-bound main queue, and the
// delayed end of a run waits on manual time. Screenshots go to <build>/ui-screenshots. The images
// are also checked on a screen of device pixel ratio 2, in a second run of this program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QImageReader>
#include <QTest>
#include <QTextBrowser>
#include <fstream>
#include <sstream>

#include "ComplianceFixture.h"
#include "ui/screens/base/ZemHelpWebWindowController.h"
#include "ui/screens/controls/ImageExtension.h"
#include "ui/screens/leftbar/ZemLeftBarLitstCell.h"
#include "ui/screens/leftbar/ZemMainLeftBar.h"

namespace ravaviza {

// Fontconfig, loaded by Qt's offscreen platform, keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libdbus\n";
}

namespace {

using namespace compliancetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// At start the page shown is the one of the highlighted left-bar cell (the office tools).
TEST_F(ComplianceScreen, StartsOnThePageOfTheHighlightedCell) {
    ZemMainViewController& screen = makeScreen();
    ZemMainLeftBar* bar = screen.leftBar();
    ASSERT_TRUE(bar);
    std::vector<long> highlighted;
    for (ZemLeftBarLitstCell* cell : {bar->toolButton(), bar->allBtn(), bar->detailBtn()})
        if (cell->status() != 0) highlighted.push_back(cell->tag());
    ASSERT_EQ(highlighted.size(), 1u);
    EXPECT_EQ(screen.mTabView()->currentIndex(), highlighted[0]);
}

TEST_F(ComplianceScreen, FailedItemsSetTheLevelTextsAndUnsafeLook) {
    struct Case {
        const char* name;
        std::set<Check> failing;
        int warnings;  // the third category repeats disk and firewall
        int level;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"domain", {Domain}, 1, 1, "轻度危险"},
        {"firewall", {Firewall}, 2, 1, "轻度危险"},
        {"firewall-domain", {Firewall, Domain}, 3, 2, "中度危险"},
        {"disk-firewall", {Disk, Firewall}, 4, 2, "中度危险"},
        {"disk-firewall-client", {Disk, Firewall, Client}, 5, 3, "重度危险"},
    };
    requireAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failing(c.failing);
        ZemMainViewController& screen = makeScreen();
        runChecks(screen);
        EXPECT_EQ(screen.checkRun().needCheckCount(), 6);
        EXPECT_EQ(screen.checkRun().warnCount(), c.warnings);
        EXPECT_EQ(screen.currentLevel(), c.level);
        EXPECT_EQ(screen.stateLb()->text().toStdString(), c.state);
        EXPECT_EQ(screen.checkNumLb()->text(), "6项实时合规检测");
        EXPECT_EQ(screen.tinyStateLb()->text(), QString("发现%1个问题").arg(c.warnings));
        EXPECT_FALSE(screen.repairBtn()->isHidden());
        EXPECT_EQ(screen.repairBtn()->text(), QString("%1个问题待修复").arg(c.warnings));
        EXPECT_EQ(screen.repairBtn()->font().pixelSize(), 14) << "a pixel size, as every other size";
        EXPECT_EQ(imageOf(screen.bgImgView()), "main_bg_unsafe");
        EXPECT_EQ(imageOf(screen.gifImgView()), "completeImg_unsafe");
        EXPECT_EQ(imageOf(screen.tinyGifImgView()), "gifCompleteTiny_unsafe");
        EXPECT_EQ(imageOf(screen.percentImgView()), "statecycle100_unsafe");
        EXPECT_EQ(imageOf(screen.reCheckBtn()), "reCheck");
        EXPECT_TRUE(screen.animatePointView()->isHidden());
        EXPECT_EQ(screen.stateLb()->palette().color(QPalette::WindowText), QColor(0xF4, 0x6F, 0x16));
        // The first and the third category hold equal items and are counted apart.
        const int firstRepairs = static_cast<int>(c.failing.count(Disk) + c.failing.count(Firewall));
        EXPECT_EQ(screen.dataSource()[0].repairNum, firstRepairs);
        EXPECT_EQ(screen.dataSource()[2].repairNum, firstRepairs);
        ASSERT_NE(screen.leftBar(), nullptr);
        EXPECT_EQ(screen.leftBar()->level(), c.level);
        EXPECT_FALSE(screen.leftBar()->detailBtn()->isHidden());
        qttest::saveScreenshot(screen, std::string("compliance-overview-") + c.name);
    }
}

TEST_F(ComplianceScreen, NoFailedItemGivesTheSafeLookAndHidesTheRepairButton) {
    requireAll();
    failing({});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    EXPECT_EQ(screen.currentLevel(), 0);
    EXPECT_EQ(screen.stateLb()->text(), "电脑安全");
    EXPECT_EQ(screen.checkNumLb()->text(), "合规检测项全部正常");
    EXPECT_EQ(screen.tinyStateLb()->text(), "电脑安全");
    EXPECT_TRUE(screen.repairBtn()->isHidden());
    EXPECT_EQ(imageOf(screen.bgImgView()), "main_bg_safe");
    EXPECT_EQ(imageOf(screen.gifImgView()), "completeImg_safe");
    EXPECT_EQ(imageOf(screen.checkImg()), "Testing1");
    EXPECT_EQ(screen.stateLb()->palette().color(QPalette::WindowText), QColor(0x15, 0xB6, 0x55));
    EXPECT_EQ(screen.leftBar()->level(), 0);
    EXPECT_TRUE(screen.leftBar()->detailBtn()->isHidden());
    qttest::saveScreenshot(screen, "compliance-overview-safe");
}

TEST_F(ComplianceScreen, SummaryMarkSitsBesideItsTextAndTheRowIsCentred) {
    requireAll();
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "safe" : "with failed items");
        failing(safe ? std::set<Check>{} : std::set<Check>{Firewall});
        ZemMainViewController& screen = makeScreen();
        runChecks(screen);
        screen.mTabView()->setCurrentIndex(1);
        QWidget* info = screen.detailInfoView();
        QLabel* mark = screen.checkImg();
        QLabel* text = screen.checkNumLb();
        ASSERT_TRUE(qttest::waitFor([&] { return text->isVisible() && text->width() > 0; }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QRect markFrame(mark->mapTo(info, QPoint(0, 0)), mark->size());
        const int textLeft = text->mapTo(info, QPoint(0, 0)).x();
        const int textRight = textLeft + text->fontMetrics().horizontalAdvance(text->text());
        EXPECT_EQ(markFrame.size(), QSize(20, 20));
        EXPECT_GE(textLeft - markFrame.right() - 1, 4) << "the mark does not touch its text";
        EXPECT_LE(textLeft - markFrame.right() - 1, 10) << "the mark sits beside its text";
        const int rowCentre = (markFrame.left() + textRight) / 2;
        EXPECT_NEAR(rowCentre, info->width() / 2, 4) << "mark and text are centred together";
        qttest::saveScreenshot(screen, std::string("compliance-summary-row-") + (safe ? "safe" : "unsafe"));
    }
}

TEST_F(ComplianceScreen, WithNoRequiredCheckEveryEmptyCategoryEndsTheRunAtOnce) {
    failing({Disk, Firewall});
    ZemMainViewController& screen = makeScreen();
    screen.getDataFromPlist();
    ASSERT_TRUE(qttest::waitFor([&] { return screen.checkNumLb()->text() == "合规检测项全部正常"; }));
    EXPECT_EQ(screen.dataSource().size(), 3u);
    for (const ZemRootModel& category : screen.dataSource()) EXPECT_TRUE(category.leafArr.empty());
    EXPECT_EQ(screen.stateLb()->text(), "电脑安全");
    EXPECT_TRUE(screen.reCheckBtn()->isEnabled());
    EXPECT_EQ(screen.myTableView()->topLevelItemCount(), 3);
}

TEST_F(ComplianceScreen, AnEmptyCategoryLeavesTheSummaryToTheLastRunningCheck) {
    // The middle category needs no check; the last one's disk check is held while it runs.
    archive::Dictionary access{{"is_disk_encrypt", "1"}, {"firewall", "1"}};
    ASSERT_TRUE(
        archive::archiveRootObjectToFile(archive::Dictionary{{"access", access}}, complianceInfoPath()));
    failing({Firewall});
    runner_->hold(kLsblk, 2);
    ZemMainViewController& screen = makeScreen();
    screen.getDataFromPlist();
    ASSERT_TRUE(qttest::waitFor([&] { return runner_->isHeld(); }));
    drainMain();
    EXPECT_TRUE(screen.dataSource().at(1).leafArr.empty());
    EXPECT_LT(screen.checkRun().hadCheckedCount(), screen.checkRun().needCheckCount());
    EXPECT_EQ(screen.stateLb()->text(), "正在检测") << "no summary while a check runs";
    EXPECT_NE(screen.checkNumLb()->text(), "合规检测项全部正常");

    runner_->release();
    ASSERT_TRUE(qttest::waitFor(
        [&] { return screen.checkRun().hadCheckedCount() == screen.checkRun().needCheckCount(); }));
    finishRun(screen);
    EXPECT_EQ(screen.checkRun().warnCount(), 2);
    EXPECT_EQ(screen.checkNumLb()->text(), "4项实时合规检测");
    EXPECT_EQ(screen.tinyStateLb()->text(), "发现2个问题");
}

// A re-check leaves the outline as the last run drew it: a row changes when a result of the new run
// reloads its category, so a failed item still waiting for its check never reads "正常".
TEST_F(ComplianceScreen, ReCheckKeepsEachRowUntilItsCategoryHasANewResult) {
    requireAll();
    failing({Disk});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    ASSERT_FALSE(cell(screen, 0, 0)->repairBtn()->isHidden());
    ASSERT_EQ(header(screen, 0)->repairNumLb()->text(), "1项待修复");

    // The first check of the new run (the disk item of the first category) waits.
    runner_->hold(kLsblk, 3);
    screen.reCheckBtnClick();
    ASSERT_TRUE(qttest::waitFor([&] { return runner_->isHeld(); }));
    drainMain();
    EXPECT_EQ(screen.stateLb()->text(), "正在检测");
    EXPECT_FALSE(cell(screen, 0, 0)->repairBtn()->isHidden()) << "the waiting failed item keeps its look";
    EXPECT_TRUE(cell(screen, 0, 0)->stateLb()->isHidden());
    EXPECT_FALSE(header(screen, 0)->repairNumLb()->isHidden());
    EXPECT_FALSE(cell(screen, 2, 0)->repairBtn()->isHidden());

    runner_->release();
    ASSERT_TRUE(qttest::waitFor([&] { return screen.checkRun().hadCheckedCount() == 6; }));
    finishRun(screen);
    EXPECT_FALSE(cell(screen, 0, 0)->repairBtn()->isHidden());
    EXPECT_EQ(header(screen, 0)->repairNumLb()->text(), "1项待修复");
    EXPECT_EQ(cell(screen, 0, 1)->stateLb()->text(), "正常");
}

TEST_F(ComplianceScreen, MissingCatalogueLeavesTheListUnchanged) {
    requireAll();
    failing({Firewall});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    fs::remove(paths::uiAppResources() + "/ZemCheck.plist");
    screen.getDataFromPlist();
    bool drained = false;
    dispatch::WorkQueue::main()->dispatch([&drained] { drained = true; });
    ASSERT_TRUE(qttest::waitFor([&] { return drained; }));
    EXPECT_EQ(screen.dataSource().size(), 3u);
    EXPECT_EQ(screen.checkRun().needCheckCount(), 6);
    EXPECT_EQ(screen.stateLb()->text(), "轻度危险");
}

TEST_F(ComplianceScreen, CellsShowStateOrRepairButtonAndTheHeaderItsRepairCount) {
    requireAll();
    failing({Disk, Client});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    screen.tapRepairBtn();
    EXPECT_EQ(screen.mTabView()->currentIndex(), 2);
    EXPECT_EQ(screen.leftBar()->detailBtn()->status(), 1u);

    // Failed with a keyword: the repair button instead of the state text.
    ZemDetailCell* disk = cell(screen, 0, 0);
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(disk->repairBtn()->isHidden());
    EXPECT_TRUE(disk->stateLb()->isHidden());
    // Passed: "正常" in green, no repair button.
    ZemDetailCell* firewall = cell(screen, 0, 1);
    EXPECT_EQ(firewall->stateLb()->text(), "正常");
    EXPECT_FALSE(firewall->stateLb()->isHidden());
    EXPECT_TRUE(firewall->repairBtn()->isHidden());
    EXPECT_EQ(firewall->stateLb()->palette().color(QPalette::WindowText), QColor(0x25, 0x9B, 0x24));
    // Failed without a keyword: "异常" in red and no repair button.
    ZemDetailCell* client = cell(screen, 1, 0);
    EXPECT_EQ(client->stateLb()->text(), "异常");
    EXPECT_FALSE(client->stateLb()->isHidden());
    EXPECT_TRUE(client->repairBtn()->isHidden());
    EXPECT_EQ(client->stateLb()->palette().color(QPalette::WindowText), QColor(0xEE, 0x59, 0x58));

    EXPECT_FALSE(header(screen, 0)->repairNumLb()->isHidden());
    EXPECT_EQ(header(screen, 0)->repairNumLb()->text(), "1项待修复");
    EXPECT_EQ(imageOf(header(screen, 0)->headIcon()), "sectionIcon_unsafe");
    EXPECT_EQ(header(screen, 1)->repairNumLb()->text(), "1项待修复");
    EXPECT_EQ(screen.myTableView()->topLevelItem(0)->sizeHint(0).height(), 39);
    EXPECT_EQ(screen.myTableView()->topLevelItem(0)->child(0)->sizeHint(0).height(), 53);
    qttest::saveScreenshot(screen, "compliance-details-unsafe");

    // A category without failures: blue title, safe icon, no count.
    failing({});
    screen.reCheckBtnClick();
    EXPECT_FALSE(screen.reCheckBtn()->isEnabled());
    ASSERT_TRUE(qttest::waitFor([&] { return screen.checkRun().hadCheckedCount() == 6; }));
    finishRun(screen);
    EXPECT_TRUE(header(screen, 0)->repairNumLb()->isHidden());
    EXPECT_EQ(imageOf(header(screen, 0)->headIcon()), "sectionIcon_safe");
    EXPECT_EQ(header(screen, 0)->titleLb()->palette().color(QPalette::WindowText), QColor(0x28, 0x94, 0xF1));
    EXPECT_EQ(screen.stateLb()->text(), "电脑安全");
    // Nothing left to repair: the details entry goes and the screen is back on the overview (the
    // left bar's selection reaches the tabs through the main queue).
    EXPECT_TRUE(screen.leftBar()->detailBtn()->isHidden());
    EXPECT_TRUE(qttest::waitFor([&] { return screen.mTabView()->currentIndex() == 1; }));
    EXPECT_EQ(screen.leftBar()->allBtn()->status(), 1u);
    qttest::saveScreenshot(screen, "compliance-details-safe");
}

TEST_F(ComplianceScreen, RepairButtonOfAnItemOpensTheHelpWindowOnItsKeyword) {
    requireAll();
    failing({Firewall});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    ZemDetailCell* firewall = cell(screen, 0, 1);
    ASSERT_FALSE(firewall->repairBtn()->isHidden());
    firewall->repairBtn()->click();
    ZemHelpWebWindowController& help = ZemHelpWebWindowController::sharedInstance();
    ASSERT_TRUE(help.window() && help.window()->isVisible());
    EXPECT_EQ(help.window()->size(), QSize(920, 600));
    const QRect main = screen.window()->frameGeometry();
    EXPECT_EQ(help.window()->pos(),
              QPoint(main.x() + 50 + (main.width() - 920) / 2, main.y() + 50 + (main.height() - 600) / 2));
    help.window()->hide();
}

// The screen loads its list and checks at start; the domain login follows 3 s later.
TEST_F(ComplianceScreen, ChecksRunAtStartAndTheDomainLoginFollows) {
    requireAll();
    failing({Domain});
    runner_->set("/usr/bin/id -un", "zhangsan\n");
    ZemMainViewController::Options o;
    o.checker = checker_.get();
    o.notifications = notifications_.get();
    o.fetchGeneralConfig = false;
    screen_ = std::make_unique<ZemMainViewController>(o);
    ZemMainViewController& screen = *screen_;
    ASSERT_TRUE(qttest::waitFor([&] { return screen.checkRun().hadCheckedCount() == 6; }));
    EXPECT_EQ(screen.stateLb()->text(), "正在检测");
    finishRun(screen);
    EXPECT_EQ(screen.stateLb()->text(), "轻度危险");
    EXPECT_FALSE(runner_->called("/usr/bin/id -un"));
    dispatch::ManualTime::advance(500ms);
    EXPECT_TRUE(qttest::waitFor([&] { return runner_->called("/usr/bin/id -un"); }));
}

// What a screen reader and a keyboard user get: the outline's rows as its children, with their
// texts and the repair button named by its title, which Return presses; the left bar's cells
// and the avatar named by the texts beside them.
TEST_F(ComplianceScreen, ScreenReaderReachesTheRowsButtonsAndTheLeftBarByTheirTitles) {
    requireAll();
    failing({Firewall});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    screen.tapRepairBtn();

    QAccessibleInterface* outline = QAccessible::queryAccessibleInterface(screen.myTableView());
    ASSERT_NE(outline, nullptr);
    EXPECT_EQ(outline->role(), QAccessible::Tree);
    // Three categories with two required checks each, a row widget for every one.
    ASSERT_EQ(outline->childCount(), 9);
    ZemDetailCell* firewall = cell(screen, 0, 1);
    QAccessibleInterface* row = outline->child(2);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->object(), firewall);
    EXPECT_EQ(outline->indexOfChild(row), 2);
    EXPECT_EQ(outline->child(0)->object(), header(screen, 0));
    QAccessibleInterface* repair = nullptr;
    QStringList texts;
    for (int i = 0; i < row->childCount(); ++i) {
        QAccessibleInterface* c = row->child(i);
        texts << c->text(QAccessible::Name);
        if (c->role() == QAccessible::Button) repair = c;
    }
    EXPECT_TRUE(texts.contains(firewall->titleLb()->text())) << texts.join(", ").toStdString();
    ASSERT_NE(repair, nullptr) << "no repair button among " << texts.join(", ").toStdString();
    EXPECT_EQ(repair->text(QAccessible::Name), "修复");
    EXPECT_EQ(repair->object(), firewall->repairBtn());
    // Tab reaches it (the outline itself is no stop), and Return presses it.
    EXPECT_EQ(screen.myTableView()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(firewall->repairBtn()->focusPolicy() & Qt::TabFocus);
    QTest::keyClick(firewall->repairBtn(), Qt::Key_Return);
    ZemHelpWebWindowController& help = ZemHelpWebWindowController::sharedInstance();
    ASSERT_TRUE(help.window() && help.window()->isVisible());
    help.window()->hide();

    ZemMainLeftBar* bar = screen.leftBar();
    for (const auto& [button, name] : {std::pair<QWidget*, QString>{bar->toolButton(), "办公工具"},
                                       {bar->allBtn(), "总览"},
                                       {bar->detailBtn(), "详情"},
                                       {screen.reCheckBtn(), "重新检测"}})
        EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), name);
    ASSERT_TRUE(qttest::waitFor([&] { return bar->userNameLb()->text() == "未登录"; }));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(bar->userPhotoBtn())->text(QAccessible::Name), "未登录");
}

TEST_F(ComplianceScreen, LeftBarCellsSelectTheirTabs) {
    ZemMainViewController& screen = makeScreen();
    ASSERT_NE(screen.leftBar(), nullptr);
    EXPECT_EQ(screen.leftBar()->geometry(), QRect(0, 0, 144, 600));
    screen.leftBar()->toolButton()->setStatus(0);
    screen.leftBar()->toolButton()->click();
    ASSERT_TRUE(qttest::waitFor([&] { return screen.mTabView()->currentIndex() == 0; }));
    screen.leftBar()->allBtn()->click();
    ASSERT_TRUE(qttest::waitFor([&] { return screen.mTabView()->currentIndex() == 1; }));
}

// ---- Images at device pixel ratio 2 ----
// The DoubleScale tests run only when the program runs with QT_SCALE_FACTOR=2 (Qt reads it when the
// application is made); DoubleScaleRun starts that second run of this program.

bool onDoubleScale() {
    qttest::qtApp();
    return qGuiApp->devicePixelRatio() == 2.0;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs this program again on the DoubleScale tests with QT_SCALE_FACTOR=2; its exit status. Its
// output goes to `log` (ctest would read a skip or a pass of the second run as this test's).
int runAtDoubleScale(const std::string& log) {
    char exe[4096];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return -1;
    exe[length] = '\0';
    std::string filter = "--gtest_filter=DoubleScale.*:DoubleScaleScreen.*";
    std::vector<char*> argv{exe, filter.data(), nullptr};
    std::string scale = "QT_SCALE_FACTOR=2";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("QT_SCALE_FACTOR=")) env.push_back(*e);
    env.push_back(scale.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DoubleScaleRun, ImagesAndScreenshotPassAtDeviceRatioTwo) {
    if (onDoubleScale()) GTEST_SKIP() << "this is the second run";
    testsupport::TempFolder dir;
    const std::string log = dir.path() + "/double-scale.log";
    EXPECT_EQ(runAtDoubleScale(log), 0) << readText(log);
}

struct ImageFile {
    fs::path folder;  // resources/images of one library, in the source tree
    std::string name;
};

// Every 1x image of the tray app in the source tree.
std::vector<ImageFile> imageFiles() {
    std::vector<ImageFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(RAVAVIZA_TEST_SOURCE_DIR) / "ui")) {
        const fs::path& path = entry.path();
        const std::string stem = path.stem().string();
        if (path.extension() == ".png" && path.parent_path().filename() == "images" &&
            path.parent_path().parent_path().filename() == "resources" && !stem.ends_with("@2x"))
            files.push_back({path.parent_path(), stem});
    }
    std::sort(files.begin(), files.end(),
              [](const ImageFile& a, const ImageFile& b) { return a.name < b.name; });
    return files;
}

class DoubleScale : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onDoubleScale()) GTEST_SKIP() << "runs from DoubleScaleRun";
    }
};

// Each image has a 2x file of twice its pixel size, listed in its library's resources, and a named
// image loads the 2x file with the 1x logical size. The main window's and the app's libraries are
// not linked here: their images are checked on file and resource list only.
TEST_F(DoubleScale, EveryImageHasATwiceSizedFileThatLoadsAtTheLogicalSize) {
    const std::vector<ImageFile> files = imageFiles();
    ASSERT_FALSE(files.empty());
    for (const ImageFile& f : files) {
        SCOPED_TRACE(f.name);
        const QSize single =
            QImageReader(QString::fromStdString((f.folder / (f.name + ".png")).string())).size();
        const QSize twice =
            QImageReader(QString::fromStdString((f.folder / (f.name + "@2x.png")).string())).size();
        ASSERT_TRUE(single.isValid());
        ASSERT_TRUE(twice.isValid());
        EXPECT_EQ(twice, single * 2);
        const std::string lists = readText(f.folder.parent_path().parent_path() / "CMakeLists.txt");
        EXPECT_NE(lists.find("resources/images/" + f.name + "@2x.png"), std::string::npos);

        const std::string library = f.folder.parent_path().parent_path().filename().string();
        if (library == "main" || library == "app") continue;
        const QString name = QString::fromStdString(f.name);
        for (const QPixmap& image :
             {Extension::imageWithName(name), Extension::noSystemCacheImageWithName(name)}) {
            EXPECT_EQ(image.devicePixelRatio(), 2.0);
            EXPECT_EQ(image.size(), twice);
            EXPECT_EQ(image.deviceIndependentSize().toSize(), single);
        }
    }
}

// Images in a Resources folder (tool icons from the server) often have no 2x file: the 1x one is
// used then, and a 2x file alone does not make an image of that name.
TEST_F(DoubleScale, ResourcesFolderImagesTakeTheirTwiceSizedFileWhereThereIsOne) {
    testsupport::TempRoot root;
    const fs::path bundle = root.path() + "/Tool.app";
    for (const fs::path& folder : {fs::path(paths::uiAppResources()), bundle / "Contents/Resources"}) {
        fs::create_directories(folder);
        for (const auto& [file, side] :
             {std::pair{"both.v2.png", 10}, {"both.v2@2x.png", 20}, {"single.png", 10}, {"odd@2x.png", 20}}) {
            QImage image(side, side, QImage::Format_ARGB32);
            image.fill(Qt::blue);
            ASSERT_TRUE(image.save(QString::fromStdString((folder / file).string())));
        }
    }
    const QString inBundle = QString::fromStdString(bundle.string());
    struct Case {
        const char* what;
        QPixmap image;
        qreal ratio;
    };
    const Case cases[] = {
        {"both.v2 by name", Extension::imageWithName("both.v2"), 2.0},
        {"single by name", Extension::imageWithName("single"), 1.0},
        {"both.v2 in a bundle", Extension::imageWithName("both.v2", "png", inBundle, ""), 2.0},
        {"single in a bundle", Extension::imageWithName("single", "png", inBundle, ""), 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.image.isNull());
        EXPECT_EQ(c.image.devicePixelRatio(), c.ratio);
        EXPECT_EQ(c.image.deviceIndependentSize().toSize(), QSize(10, 10));
    }
    EXPECT_TRUE(Extension::imageWithName("odd").isNull());
    EXPECT_TRUE(Extension::imageWithName("odd", "png", inBundle, "").isNull());
}

class DoubleScaleScreen : public ComplianceScreen {
  protected:
    void SetUp() override {
        if (!onDoubleScale()) GTEST_SKIP() << "runs from DoubleScaleRun";
        ComplianceScreen::SetUp();
    }
    void TearDown() override {
        if (onDoubleScale()) ComplianceScreen::TearDown();
    }
};

TEST_F(DoubleScaleScreen, ScreenAndLeftBarShowTwiceSizedImages) {
    requireAll();
    failing({Disk});
    ZemMainViewController& screen = makeScreen();
    runChecks(screen);
    for (QLabel* view : {screen.bgImgView(), screen.gifImgView(), screen.leftBar()->backgroundImgView()}) {
        SCOPED_TRACE(view->objectName().toStdString());
        EXPECT_EQ(view->pixmap().devicePixelRatio(), 2.0);
    }
    const QPixmap shot = screen.grab();
    EXPECT_EQ(shot.devicePixelRatio(), 2.0);
    EXPECT_EQ(shot.size(), screen.size() * 2);
    qttest::saveScreenshot(screen, "compliance-overview-2x");
}

}  // namespace

}  // namespace ravaviza
