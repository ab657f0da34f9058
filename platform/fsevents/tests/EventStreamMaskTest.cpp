// Which events the kernel queues for a stream: a folder that only stands in for a missing one
// must not wake the stream for writes to unrelated files in it. Read from the watch masks the
// kernel reports in /proc/self/fdinfo, so no case waits for an event that should not come.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fsevents/EventStream.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr uint32_t kOtherNameEvents = IN_DELETE | IN_MOVED_FROM;

// inode -> mask of every inotify watch this process holds.
std::map<ino_t, uint32_t> inotifyMasks() {
    std::map<ino_t, uint32_t> masks;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("inotify wd:", 0) != 0) continue;
            std::istringstream fields(line.substr(8));
            std::string field;
            ino_t ino = 0;
            uint32_t mask = 0;
            while (fields >> field) {
                if (field.rfind("ino:", 0) == 0) ino = std::stoull(field.substr(4), nullptr, 16);
                if (field.rfind("mask:", 0) == 0)
                    mask = static_cast<uint32_t>(std::stoul(field.substr(5), nullptr, 16));
            }
            masks[ino] |= mask;
        }
    }
    return masks;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(platform_fsevents_Masks, FolderStandingInForAMissingOneWatchesOnlyForTheNextFolder) {
    testsupport::TempFolder tmp{"fsevents-mask"};
    const std::string root = tmp.path();
    fs::create_directories(root + "/parent");
    fs::create_directories(root + "/both");
    fs::create_directories(root + "/waiting");
    auto queue = dispatch::WorkQueue::create("com.velmora.test.fsevents.mask");
    for (auto changes : {fsevents::Changes::Contents, fsevents::Changes::Presence}) {
        SCOPED_TRACE(changes == fsevents::Changes::Contents ? "contents" : "presence");
        fsevents::EventStream stream(
            {root + "/parent/file", root + "/waiting/missing/deeper/file", root + "/both/file",
             root + "/both/missing/file"},
            50ms, queue, [](const std::vector<std::string>&) {}, changes);
        auto started = stream.start();
        ASSERT_TRUE(started) << started.error().failureReason;
        auto masks = inotifyMasks();
        const uint32_t fileEvents = changes == fsevents::Changes::Contents ? kWriteEvents : 0;

        struct Case {
            std::string folder;
            uint32_t wanted;
            uint32_t unwanted;
        };
        const std::vector<Case> cases = {
            // The watched file's own folder: its name appearing, vanishing, and (contents) writes.
            {root + "/parent", IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | fileEvents,
             changes == fsevents::Changes::Presence ? kWriteEvents : 0u},
            // Only on the way to a missing folder: nothing but the next folder appearing.
            {root + "/waiting", IN_CREATE | IN_MOVED_TO, kWriteEvents | kOtherNameEvents},
            // Both the parent of one file and on the way to another: what the parent needs.
            {root + "/both", IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | fileEvents, 0u},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.folder);
            auto it = masks.find(inodeOf(c.folder));
            ASSERT_NE(it, masks.end()) << "no inotify watch on the folder";
            EXPECT_EQ(it->second & c.wanted, c.wanted) << std::hex << it->second;
            EXPECT_EQ(it->second & c.unwanted, 0u) << std::hex << it->second;
            EXPECT_NE(it->second & IN_DELETE_SELF, 0u) << "the folder vanishing must be seen";
        }
        // The temporary folder itself is on the way to nothing: it is not watched.
        EXPECT_EQ(masks.count(inodeOf(root)), 0u);
    }
}

}  // namespace

}  // namespace ravaviza
