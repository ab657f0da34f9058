// A policy list longer than the client stores is downloaded and logged once for the server's
// command sequences, not at every timed poll; a new policy command asks for it again.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "daemon/link/ZemCore.h"
#include "proto/RefusedReplies.h"
#include "proto/ZemResponse.h"
#include "proto/tests/WireBuilder.h"

namespace ravaviza {

using hollin::ZemCore;
using namespace linktest;
using testwire::appendVarint;
using namespace std::chrono_literals;

namespace {

std::string lengthDelimited(int number, size_t length) {
    std::string out;
    appendVarint(out, static_cast<uint64_t>(number) << 3 | 2);
    appendVarint(out, length);
    return out;
}

// A policy-id reply of `count` items, as a stub-server answer: the URL-encoded root up to the list,
// then the one encoded item repeated.
Json policyListAnswer(size_t count) {
    const std::string item = std::string("\x0a\x04\x08\x01\x10\x01", 6);  // {id_p: 1, version: 1}
    const size_t list = count * item.size();
    const std::string extension = lengthDelimited(ZemV5Root::policyIdgetMsgRspBody.number(), list);
    std::string root;
    const std::string head = std::string("\x08\x89\x27\x58\x00", 5);  // action 5001, retcode 0
    root += lengthDelimited(1, head.size()) + head;
    root += lengthDelimited(3, extension.size() + list) + extension;
    Json a = answer(200, zem::ZemUrlEncode::urlencodWithData(std::string_view(root)));
    a["repeat"] =
        Json{{"text", zem::ZemUrlEncode::urlencodWithData(std::string_view(item))}, {"count", count}};
    return a;
}

class serverlink_link_RefusedList : public LinkFixture {
  protected:
    void TearDown() override {
        if (core_) {
            if (auto link = core_->socketManager()) link->readSocketManager().waitForPendingReads(10s);
            core_.reset();
        }
        LinkFixture::TearDown();
    }
    void setPolicySeq(int64_t seq) {
        common::ZemCMDModel m;
        m.cmd_type = 5;
        m.curr_seq = seq;
        commands_->updateMemoryCmdModel(m);
        commands_->waitForPendingChanges();
    }
    // Asks for the list and waits until the reply has been handled; false when nothing was queued.
    bool ask(bool byCommand) {
        core_->sendGetCommPoliceIDs(byCommand);
        auto link = core_->socketManager();
        if (!link || link->reqModels().empty()) return false;
        link->handleSocketWrite();
        EXPECT_TRUE(waitUntil([&] { return link->reqModels().empty(); }));
        EXPECT_TRUE(link->readSocketManager().waitForPendingReads(10s));
        return true;
    }

    zem::RefusedReplies refused_;
    std::unique_ptr<ZemCore> core_;
};

}  // namespace

TEST_F(serverlink_link_RefusedList, AnOverLimitListIsFetchedAndLoggedOncePerCommandSequence) {
    const std::string refusal = "is longer than this client stores";
    StubServer server(folder_, "server",
                      Json{{"default", policyListAnswer(zem::ZemResponse::kMaxPolicyListItems + 1)}});
    configure({server.port()});
    storePolicyCommandAt8();
    auto context = this->context();
    context.refusedReplies = &refused_;
    core_ = std::make_unique<ZemCore>(context);
    const size_t mark = logMark();

    ASSERT_TRUE(ask(true));
    EXPECT_EQ(countSince(mark, refusal), 1u) << logSince(mark);
    EXPECT_EQ(countSince(mark, "PolicyIDGetMsgRsp.rspItemsArray: more than"), 1u);
    EXPECT_EQ(storedSeq(5), 8) << "the command is not rolled back: its heartbeat would bring the same list";

    // The timed polls of the same sequences are skipped before anything is sent.
    for (int poll = 0; poll < 5; ++poll) EXPECT_FALSE(ask(false)) << "poll " << poll;
    EXPECT_EQ(server.requests().size(), 1u);

    // A new policy command: asked for again, refused and logged again, then quiet again.
    setPolicySeq(9);
    ASSERT_TRUE(ask(true));
    EXPECT_FALSE(ask(false));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(countSince(mark, refusal), 2u);

    // A list back within the limit is accepted, and the polls go out again.
    server.setScript(Json{{"default", policyListAnswer(3)}});
    setPolicySeq(10);
    ASSERT_TRUE(ask(true));
    EXPECT_TRUE(ask(false));
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(countSince(mark, refusal), 2u);
}

}  // namespace ravaviza
