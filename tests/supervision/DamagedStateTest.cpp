// State files replaced by something that is not a regular file (a folder, a link, a FIFO): the
// logger and the two archives move it aside, unfollowed and untouched, save where the file belongs
// and say so in one log line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/command/ZemCMDManager.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/RotatingLogger.h"
#include "daemon/store/ZemConfigManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/paths/Paths.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/DamagedEntries.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;
using testsupport::readText;

namespace {

using testsupport::Damage;
using testsupport::occurrences;

struct DamageCase {
    const char* what;
    Damage damage;
};

constexpr DamageCase kDamages[] = {
    {"a folder", Damage::Folder},
    {"a link", Damage::Link},
    {"a FIFO", Damage::Fifo},
};

void plant(Damage damage, const fs::path& at, const fs::path& victim) {
    ASSERT_TRUE(testsupport::plantDamage(damage, at, victim)) << at;
}

// The one entry "<name>.damaged-<time>" of the folder, checked to be what was planted, unchanged,
// with the link's target untouched. Empty when there is not exactly one.
std::string expectMovedAside(Damage damage, const fs::path& folder, const std::string& name,
                             const fs::path& victim) {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) aside.push_back(entry.path());
    }
    EXPECT_EQ(aside.size(), 1u) << "moved aside from " << name;
    if (aside.size() != 1) return {};
    const fs::file_status st = fs::symlink_status(aside[0]);
    switch (damage) {
        case Damage::Folder:
            EXPECT_EQ(st.type(), fs::file_type::directory);
            EXPECT_EQ(readText(aside[0] / "kept"), "kept");
            break;
        case Damage::Link:
            EXPECT_EQ(st.type(), fs::file_type::symlink);
            EXPECT_EQ(fs::read_symlink(aside[0]), victim);
            break;
        case Damage::Fifo:
            EXPECT_EQ(st.type(), fs::file_type::fifo);
            break;
    }
    EXPECT_EQ(readText(victim), "victim") << "the link was followed";
    return aside[0].filename().string();
}

class DamagedState : public ::testing::Test {
  protected:
    void SetUp() override {
        victim_ = root_.path() + "/victim";
        testsupport::writeFile(victim_, "victim");
    }

    testsupport::TempRoot root_{"damaged-state"};
    fs::path victim_;
};

// The current log file or the logger's state archive damaged before the logger starts, or the
// log file while it runs.
TEST_F(DamagedState, LoggerMovesADamagedFileAsideAndKeepsEveryLine) {
    const dispatch::ManualClock clock{dispatch::WallTime(std::chrono::seconds(1704096000))};
    struct Target {
        const char* what;
        const char* name;
        bool stateArchive;
        bool whileRunning;
    };
    const Target targets[] = {
        {"log file at start", "Hollin-Info-1.log", false, false},
        {"log file while running", "Hollin-Info-1.log", false, true},
        {"state archive at start", "HollinLogInfo.data", true, false},
    };
    int n = 0;
    for (const Target& target : targets) {
        for (const DamageCase& c : kDamages) {
            SCOPED_TRACE(std::string(target.what) + ", " + c.what);
            const fs::path base = root_.path() + "/logger-" + std::to_string(n++);
            const fs::path logs = base / "Logs", state = base / "State";
            fs::create_directories(logs);
            fs::create_directories(state);
            common::RotatingLoggerConfig config = common::LogCoreHelper::defaultConfig();
            config.logFolder = logs.string();
            config.stateFolder = state.string();
            config.clock = &clock;
            const fs::path folder = target.stateArchive ? state : logs;
            if (!target.whileRunning) plant(c.damage, folder / target.name, victim_);
            {
                common::LogCoreHelper logger(config);
                logger.writeLog("before");
                logger.flush();
                if (target.whileRunning) plant(c.damage, folder / target.name, victim_);
                logger.writeLog("after");
                logger.writeLog("again");
                logger.flush();
            }
            EXPECT_EQ(fs::symlink_status(folder / target.name).type(), fs::file_type::regular);
            const std::string aside = expectMovedAside(c.damage, folder, target.name, victim_);
            const std::string log = readText(logs / "Hollin-Info-1.log");
            EXPECT_EQ(occurrences(log, "[RotatingLogger] " + std::string(target.name) +
                                           " was not a regular file; moved it aside to " + aside + " \n"),
                      1u)
                << log;
            EXPECT_EQ(occurrences(log, ": after \n") + occurrences(log, ": again \n"), 2u) << log;
            if (!target.whileRunning) {
                EXPECT_EQ(occurrences(log, ": before \n"), 1u) << log;
            }
            if (target.stateArchive) {
                auto decoded = archive::unarchiveObjectWithFile((state / target.name).string());
                ASSERT_TRUE(decoded) << decoded.error;
                const archive::Value* current = decoded.value->find("currentLogName");
                ASSERT_TRUE(current && current->string());
                EXPECT_EQ(*current->string(), "Hollin-Info-1.log");
            }
        }
    }
}

// config.archive and cmd.archive: the next save moves the damage aside and lands in the file; a
// second save finds a regular file and logs nothing more.
TEST_F(DamagedState, ArchivesMoveADamagedFileAsideOnTheNextSave) {
    testsupport::capturedLog();  // the process log, before the command store first logs
    struct Store {
        const char* name;
        std::function<void(const std::string& path)> save;
        std::function<bool(const std::string& path)> savedValueReadsBack;
        std::function<std::string()> log;  // the lines of the log the store writes to
    };
    const Store stores[] = {
        {"config.archive",
         [](const std::string& path) {
             hollin::ZemConfigManager config(path);
             config.updateMemoryConfig(hollin::ZemConfigModel::initWith(2, "17"), true);
             config.saveConfigToLocal();
         },
         [](const std::string& path) {
             const auto configs = hollin::ZemConfigManager(path).currentMemoryConfigs();
             return std::find(configs.begin(), configs.end(), hollin::ZemConfigModel::initWith(2, "17")) !=
                    configs.end();
         },
         [] {
             common::daemonLog().flush();
             return readText(paths::daemonLogsFolder() + "/Hollin-Info-1.log");
         }},
        {"cmd.archive",
         [](const std::string& path) {
             common::ZemCMDManager commands(path);
             commands.updateMemoryCmdModel(common::ZemCMDModel::initWithRsp(2, 17, 0));
             commands.waitForPendingChanges();
             EXPECT_TRUE(commands.updateCMDModelOfLocal());
             EXPECT_TRUE(commands.updateCMDModelOfLocal());
         },
         [](const std::string& path) { return common::ZemCMDManager(path).getFirePolicySeq() == 17; },
         [] {
             std::string text;
             for (const auto& line : testsupport::capturedLog().lines()) text += line + " \n";
             return text;
         }},
    };
    int n = 0;
    for (const Store& store : stores) {
        for (const DamageCase& c : kDamages) {
            SCOPED_TRACE(std::string(store.name) + " replaced by " + c.what);
            const fs::path folder = root_.path() + "/store-" + std::to_string(n++);
            fs::create_directories(folder);
            const std::string path = (folder / store.name).string();
            const std::string line = std::string(store.name) + " was not a regular file; moved it aside to ";
            const size_t linesBefore = occurrences(store.log(), line);
            plant(c.damage, path, victim_);
            store.save(path);
            EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
            EXPECT_TRUE(store.savedValueReadsBack(path));
            const std::string aside = expectMovedAside(c.damage, folder, store.name, victim_);
            // Aside names repeat from case to case within a second: the count of lines says "once".
            EXPECT_GE(occurrences(store.log(), line + aside + " \n"), 1u) << store.log();
            EXPECT_EQ(occurrences(store.log(), line), linesBefore + 1) << store.log();
        }
    }
}

}  // namespace

}  // namespace ravaviza
