// The report service's configuration watcher: a change of .ZemConfig in the temporary root is
// logged on the watcher's queue with the event's index and path, then as a configuration change.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/logger/LogSink.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/paths/Paths.h"
#include "report/ZemUIFileListener.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each line with the label of the queue that wrote it.
class Lines : public common::LogSink {
  public:
    // The watcher's own lines; those of the configuration reload are left out.
    void writeLog(const std::string& message, unsigned long) override {
        if (!message.starts_with("events index: ") && !message.starts_with("monitor ")) return;
        std::lock_guard lock(mutex_);
        lines_.emplace_back(dispatch::WorkQueue::currentLabel(), message);
        changed_.notify_all();
    }
    void flush() override {}
    bool waitFor(const std::string& message, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& l : lines_)
                if (l.second == message) return true;
            return false;
        });
    }
    std::vector<std::pair<std::string, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace

TEST(report_file_listener, AChangedServerConfigurationIsLoggedAndReloadedOnTheMonitorQueue) {
    testsupport::TempRoot root("rav-bus-listener");
    static Lines lines;  // the process log lives to the end of the process
    common::setProcessLog(lines);
    const std::string config = paths::serverConfigFile();
    fs::create_directories(fs::path(config).parent_path());

    ZemUIFileListener listener;
    listener.startUIResourcesFileListen();
    listener.startUIResourcesFileListen();  // a second start changes nothing
    {
        std::ofstream(config + ".new") << "changed";
        fs::rename(config + ".new", config);
    }
    ASSERT_TRUE(lines.waitFor("monitor .ZemConfig has changed", 30s))
        << "waited for the watcher to report the renamed .ZemConfig";
    const auto seen = lines.lines();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(ZemUIFileListener::kMonitorQueueLabel),
                                      "events index: 0, path:" + config));
    EXPECT_EQ(seen[1].first, ZemUIFileListener::kMonitorQueueLabel);
    EXPECT_EQ(seen[1].second, "monitor .ZemConfig has changed");

    // A path that is not the server configuration is logged and nothing more.
    ZemUIFileListener::handleEvents({"/elsewhere/RavAviza/.ZemConfigOld", "/elsewhere/other"});
    const auto after = lines.lines();
    ASSERT_EQ(after.size(), seen.size() + 3);
    EXPECT_EQ(after[seen.size()].second, "events index: 0, path:/elsewhere/RavAviza/.ZemConfigOld");
    EXPECT_EQ(after[seen.size() + 1].second, "monitor .ZemConfig has changed");
    EXPECT_EQ(after[seen.size() + 2].second, "events index: 1, path:/elsewhere/other");
}

}  // namespace ravaviza
