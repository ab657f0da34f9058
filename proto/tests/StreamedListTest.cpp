// A long policy list is read item by item from the reply bytes, and a list refused for its length
// is not asked for again until the server has news.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "proto/RefusedReplies.h"
#include "proto/ZemResponse.h"
#include "proto/tests/WireBuilder.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

using zem::RefusedReplies;
using zem::ZemResponse;
using namespace testwire;

namespace {

// A long policy list is not parsed into messages: its items stay in the reply bytes, checked on the
// wire, and are read one at a time. A short one is parsed as any list.
TEST(serverlink_proto_StreamedList, LongPolicyListsAreReadItemByItemFromTheReplyBytes) {
    auto item = [](int64_t id, int64_t version) {
        std::string bytes;
        appendVarint(bytes, 1 << 3);
        appendVarint(bytes, static_cast<uint64_t>(id));
        appendVarint(bytes, 2 << 3);
        appendVarint(bytes, static_cast<uint64_t>(version));
        return bytes;
    };
    auto list = [&](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i)
            appendField(out, 1, item(4'294'967'296 + int64_t(i), int64_t(i % 7)));
        return out;
    };
    const size_t longList = ZemResponse::kParsedStreamItems + 1;
    for (size_t count :
         {size_t{3}, ZemResponse::kParsedStreamItems, longList, ZemResponse::kMaxPolicyListItems}) {
        SCOPED_TRACE(count);
        ZemResponse response(replyWith(5001, list(count)));
        ASSERT_TRUE(response.parseData());
        EXPECT_EQ(response.limitNote(), "");
        const auto& typed = response.msgRspBody()->GetExtension(ZemV5Root::policyIdgetMsgRspBody);
        const bool streamed = count > ZemResponse::kParsedStreamItems;
        EXPECT_EQ(response.streamedItemCount(), streamed ? count : 0);
        EXPECT_EQ(typed.rspitemsarray_size(), streamed ? 0 : int(count));
        EXPECT_EQ(response.data().empty(), !streamed) << "the bytes stay only while items are unread";
        size_t seen = 0;
        bool inOrder = true;
        response.forEachStreamedItem([&](const uint8_t* bytes, size_t size) {
            PolicyIdItem one;
            inOrder = inOrder && one.ParseFromArray(bytes, int(size)) &&
                      one.id_p() == 4'294'967'296 + int64_t(seen) && one.version() == int64_t(seen % 7);
            ++seen;
            return true;
        });
        EXPECT_EQ(seen, streamed ? count : 0);
        EXPECT_TRUE(inOrder);
        response.releaseStreamedItems();
        EXPECT_TRUE(response.data().empty());
    }
    // What a full parse would refuse, the streamed read refuses too, before any item is handed on.
    struct Case {
        const char* name;
        std::string extra;
        std::string note;
    };
    std::string fat;
    for (int i = 0; i < 17; ++i) fat += item(1, 1);
    const Case cases[] = {
        {"an item cut short", std::string("\x0a\x05\x08\x01", 4), ""},
        {"an item with a group", std::string("\x0a\x02\x1b\x1c", 4),
         "reply refused: group field 3 in PolicyIdItem"},
        {"an item of too many fields", std::string("\x0a") + char(fat.size()) + fat,
         "reply refused: more than 16 fields in an item of PolicyIDGetMsgRsp.rspItemsArray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZemResponse response(replyWith(5001, list(longList) + c.extra));
        EXPECT_FALSE(response.parseData());
        EXPECT_EQ(response.limitNote(), c.note);
        EXPECT_EQ(response.streamedItemCount(), 0u);
        size_t handed = 0;
        response.forEachStreamedItem([&](const uint8_t*, size_t) { return ++handed, true; });
        EXPECT_EQ(handed, 0u);
    }
}

TEST(serverlink_proto_StreamedList, ARefusedListIsAskedForAgainOnlyForANewVersionOrAfterADay) {
    RefusedReplies refused;
    EXPECT_TRUE(refused.shouldAsk(5001, "5:7;"));
    EXPECT_TRUE(refused.noteRefused(5001, "5:7;")) << "a first refusal is logged";
    // The timed polls of the same version are skipped, up to a day of them.
    for (uint32_t poll = 1; poll < RefusedReplies::kAskAgainAfter; ++poll)
        ASSERT_FALSE(refused.shouldAsk(5001, "5:7;")) << "poll " << poll;
    EXPECT_TRUE(refused.shouldAsk(5001, "5:7;")) << "asked once more after a day";
    EXPECT_FALSE(refused.noteRefused(5001, "5:7;")) << "the same version is not logged again";
    EXPECT_FALSE(refused.shouldAsk(5001, "5:7;"));
    EXPECT_TRUE(refused.shouldAsk(6000, "5:7;")) << "other requests are not held back";
    // A new command asks at once; its refusal is news again.
    EXPECT_TRUE(refused.shouldAsk(5001, "5:8;"));
    EXPECT_TRUE(refused.noteRefused(5001, "5:8;"));
    refused.noteAccepted(5001);
    EXPECT_TRUE(refused.shouldAsk(5001, "5:8;"));
}

TEST(serverlink_proto_StreamedList, ARefusalKeptInItsFileOutlivesARestartUntilAccepted) {
    testsupport::TempFolder folder("rav-refused");
    const std::string file = folder.path() + "/refused_replies.list";
    EXPECT_TRUE(RefusedReplies(file).noteRefused(5001, "5:7;1:3;"));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The next run skips the poll and does not log the same refusal again; a new command asks.
    {
        RefusedReplies restarted(file);
        EXPECT_FALSE(restarted.shouldAsk(5001, "5:7;1:3;"));
        EXPECT_FALSE(restarted.noteRefused(5001, "5:7;1:3;"));
        EXPECT_TRUE(restarted.shouldAsk(5001, "5:8;1:3;"));
        EXPECT_TRUE(restarted.shouldAsk(6000, "5:7;1:3;"));
        restarted.noteAccepted(5001);
    }
    EXPECT_TRUE(RefusedReplies(file).shouldAsk(5001, "5:7;1:3;"))
        << "an accepted list is forgotten on disk too";
}

TEST(serverlink_proto_StreamedList, ARefusalFileNotWrittenByTheDaemonIsIgnored) {
    testsupport::TempFolder folder("rav-refused", 0755);
    const std::string good = folder.path() + "/good";
    ASSERT_TRUE(RefusedReplies(good).noteRefused(5001, "5:7;"));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    auto write = [](const std::string& text) {
        return [text](const std::string& path) { std::ofstream(path) << text; };
    };
    const Case cases[] = {
        {"owned by another user",
         [&](const std::string& path) {
             std::filesystem::copy_file(good, path);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"a symbolic link to the daemon's file",
         [&](const std::string& path) { std::filesystem::create_symlink(good, path); }},
        {"not in the form written", write("5001 5:7; extra\n")},
        {"a version with other characters", write("5001 5:7;$(x)\n")},
        {"too large", write(std::string(RefusedReplies::kMaxFileBytes + 1, '1'))},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.path() + "/case" + std::to_string(n++);
        c.make(path);
        EXPECT_TRUE(RefusedReplies(path).shouldAsk(5001, "5:7;"));
    }
    EXPECT_FALSE(RefusedReplies(good).shouldAsk(5001, "5:7;")) << "the daemon's own file is read";
}

}  // namespace

}  // namespace ravaviza
