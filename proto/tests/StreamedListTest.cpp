// A long policy list is read item by item from the reply bytes, and a list refused for its length
// is not asked for again until the server has news.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/RefusedReplies.h"
#include "proto/ZemResponse.h"
#include "proto/tests/WireBuilder.h"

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

}  // namespace

}  // namespace ravaviza
