// The failed-report cache after a kill or a damaged folder: temporaries of a writer that stopped
// are removed at start, a folder standing among the cache files is moved aside once, and nothing
// planted there is followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/server/ZemServerConfig.h"
#include "report/DataReportManager.h"
#include "report/UploadScheduleManager.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/DamagedEntries.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;
using testsupport::readText;

namespace {

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class CacheRepair : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::capturedLog().clear();
        cache_ = root_.path() + "/cache";
        fs::create_directories(cache_);
        victim_ = root_.path() + "/victim";
        testsupport::writeFile(victim_, "victim");
        schedule_ = std::make_unique<UploadScheduleManager>(UploadScheduleManager::Options{
            &noServer_, [] { return std::string("UUID-1"); }, root_.path() + "/ScheduleSetting.data"});
    }
    std::unique_ptr<DataReportManager> start() {
        DataReportManager::Options options;
        options.schedule = schedule_.get();
        options.facts = [] { return ReportDeviceFacts{"UUID-1", "mac-07", {"aa:bb"}, {"10.0.0.2"}}; };
        options.cacheFolder = cache_.string();
        return std::make_unique<DataReportManager>(options);
    }

    testsupport::TempRoot root_{"cache-repair"};
    fs::path cache_, victim_;
    common::ZemServerConfig noServer_;
    std::unique_ptr<UploadScheduleManager> schedule_;
};

TEST_F(CacheRepair, TemporariesOfAStoppedWriterAreRemovedAtStart) {
    const std::string dead = std::to_string(testsupport::endedPid());
    const std::string live = std::to_string(::getppid());  // runs for as long as this test
    struct Case {
        std::string name;
        std::optional<testsupport::Damage> damage;  // none: a file with data
        bool old;                                   // last changed beyond a writer's lifetime
        bool kept;                                  // still there under its name after the start
    };
    const Case cases[] = {
        {".save-" + dead + "-20261209000000-macscript", std::nullopt, false, false},
        {".save-" + dead + "-20261209000001-macscript", testsupport::Damage::Link, false, false},
        {".save-" + dead + "-20261209000002-macscript", testsupport::Damage::Fifo, false, false},
        {".save-" + dead + "-20261209000003-macscript", testsupport::Damage::Folder, false, false},
        {".save-" + live + "-20261209000004-macscript", std::nullopt, false, true},  // a writer at work
        {".save-" + live + "-20261209000005-macscript", std::nullopt, true, false},  // a pid taken again
        {"20261209000006-macscript", std::nullopt, true, true},                      // a report waiting
        {".save-x-20261209000007-macscript", std::nullopt, true, true},              // not a name of ours
    };
    for (const Case& c : cases) {
        const fs::path at = cache_ / c.name;
        if (c.damage) {
            ASSERT_TRUE(testsupport::plantDamage(*c.damage, at, victim_)) << at;
        } else {
            testsupport::writeFile(at, "data");
        }
        if (c.old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }

    auto reports = start();
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(fs::symlink_status(cache_ / c.name)), c.kept) << c.name;
    }
    EXPECT_EQ(readText(victim_), "victim");
    const std::string folder = cases[3].name;
    std::vector<std::string> aside;
    for (const auto& name : entries(cache_))
        if (name.rfind("." + folder + ".damaged-", 0) == 0) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(cache_ / aside[0] / "kept"), "kept");
    EXPECT_EQ(testsupport::capturedLog().count(
                  "[DataReportManager] removed 4 cache temporaries left by a writer that stopped"),
              1u);
    EXPECT_EQ(testsupport::capturedLog().count("[DataReportManager] cache entry " + folder +
                                               " is a folder; moved it aside to " + aside[0]),
              1u);

    // The next start finds nothing more to do.
    testsupport::capturedLog().clear();
    reports.reset();
    reports = start();
    EXPECT_TRUE(testsupport::capturedLog().lines().empty()) << testsupport::capturedLog().lines().front();
}

// A folder, a link or a FIFO where a cache file belongs: the folder is moved aside under a hidden
// name the listing skips, so later passes neither retry it nor log it again; the link and the
// FIFO are removed without being followed.
TEST_F(CacheRepair, AFolderAmongTheCacheFilesIsMovedAsideOnce) {
    using testsupport::Damage;
    ASSERT_TRUE(testsupport::plantDamage(Damage::Folder, cache_ / "20261209000000-macscript", victim_));
    ASSERT_TRUE(testsupport::plantDamage(Damage::Link, cache_ / "20261209000001-macscript", victim_));
    ASSERT_TRUE(testsupport::plantDamage(Damage::Fifo, cache_ / "20261209000002-macscript", victim_));
    auto reports = start();
    for (int pass = 0; pass < 2; ++pass) {
        reports->reuploadLocalCacheData();
        ASSERT_TRUE(reports->waitUntilIdle(std::chrono::seconds(30)));
    }
    const auto names = entries(cache_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".20261209000000-macscript.damaged-", 0), 0u) << names[0];
    EXPECT_EQ(readText(cache_ / names[0] / "kept"), "kept");
    EXPECT_EQ(readText(victim_), "victim");
    EXPECT_EQ(testsupport::capturedLog().count("is a folder; moved it aside to " + names[0]), 1u);
}

}  // namespace

}  // namespace ravaviza
