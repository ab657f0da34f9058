// A policy list of 100,000 policies through the real reply classes, the dispatcher and the policy
// database: the list is read item by item, the contents are asked for in batches, each batch is
// stored and told to the peers, and every row reads back with its content.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/command/ZemCMDManager.h"
#include "daemon/messages/ZemResponses.h"
#include "daemon/policy/ZemClientFMDB.h"
#include "daemon/reply/ZemReplyDispatcher.h"
#include "daemon/reply/tests/RecordingPeer.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "framework/cipher/AesString.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

using common::ZemCMDManager;
using hollin::ZemClientFMDB;
using hollin::ZemCommPoliceIDResponse;
using hollin::ZemIPCManager;
using hollin::ZemPoliceContentResponse;
using hollin::ZemReplyDispatcher;
using replytest::RecordingPeer;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBase = int64_t{1} << 32;  // ids beyond 32 bits

template <typename Extension, typename Message>
std::vector<uint8_t> replyBytes(int32_t action, const Extension& extension, const Message& message) {
    ZemV5Root root;
    root.mutable_msghead()->set_action(action);
    root.mutable_msghead()->set_retcode(0);
    *root.mutable_msgrspbody()->MutableExtension(extension) = message;
    std::string bytes;
    root.SerializeToString(&bytes);
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> listReply(int64_t count, int64_t version, int64_t skipEvery = 0, int64_t first = kBase) {
    PolicyIDGetMsgRsp list;
    for (int64_t i = 0; i < count; ++i) {
        if (skipEvery && i % skipEvery == 0) continue;
        auto* item = list.add_rspitemsarray();
        item->set_id_p(first + i);
        item->set_version(version);
    }
    return replyBytes(5001, ZemV5Root::policyIdgetMsgRspBody, list);
}

std::string contentOf(int64_t id) {
    return R"({"module":"usb","runcycle":600,"content":{"block":true,"n":)" + std::to_string(id) + "}}";
}

class ReplyScale : public ::testing::Test {
  protected:
    void SetUp() override {
        commands_ = std::make_unique<ZemCMDManager>((root_ / "cmd.archive").string());
        commands_->initialCMD();
        db_ = std::make_unique<ZemClientFMDB>((root_ / "RavAviza.sqlite").string());
        ZemIPCManager::Options o;
        o.sleep = [](std::chrono::milliseconds) {};
        o.startApp = [](const std::string&, const std::vector<std::string>&) {};
        peers_ = std::make_unique<ZemIPCManager>(o);
        ZemReplyDispatcher::Environment env;
        env.commands = commands_.get();
        env.database = db_.get();
        env.peers = peers_.get();
        env.clock = &clock_;
        env.post = [this](const std::string& name, archive::Value object) {
            if (name == "start_getpolicycontent_notification") posted_.push_back(std::move(object));
        };
        dispatcher_ = std::make_unique<ZemReplyDispatcher>(env);
    }
    void TearDown() override {
        dispatcher_->waitForPeers();
        dispatcher_.reset();
        commands_->waitForPendingChanges();
    }

    void handleList(std::vector<uint8_t> bytes, size_t streamed) {
        ZemCommPoliceIDResponse ids(std::move(bytes));
        ASSERT_TRUE(ids.parseData()) << ids.limitNote();
        EXPECT_EQ(ids.streamedItemCount(), streamed);
        dispatcher_->handleResponse(ids);
    }
    // Answers each posted batch with the contents of its ids until no batch follows; the sizes of
    // the batches asked for.
    std::vector<size_t> answerBatches(int64_t version) {
        std::vector<size_t> sizes;
        for (size_t answered = 0; answered < posted_.size(); ++answered) {
            const archive::Array* ids = posted_[answered].array();
            if (!ids) {
                ADD_FAILURE() << "a batch without ids";
                break;
            }
            sizes.push_back(ids->size());
            PolicyContGetMsgRsp contents;
            for (const archive::Value& v : *ids) {
                const int64_t id = v.integer().value_or(0);
                auto* item = contents.add_rspitemsarray();
                item->set_id_p(id);
                item->set_version(version);
                item->set_content(contentOf(id));
            }
            ZemPoliceContentResponse reply(replyBytes(5002, ZemV5Root::policyContGetMsgRspBody, contents));
            if (!reply.parseData()) {
                ADD_FAILURE() << "content reply refused: " << reply.limitNote();
                break;
            }
            dispatcher_->handleResponse(reply);
        }
        posted_.clear();
        return sizes;
    }

    testsupport::TempRoot tempRoot_{"reply-scale"};
    fs::path root_ = tempRoot_.path();
    dispatch::ManualClock clock_{dispatch::WallTime(std::chrono::seconds(1'700'000'000))};
    std::unique_ptr<ZemCMDManager> commands_;
    std::unique_ptr<ZemClientFMDB> db_;
    std::unique_ptr<ZemIPCManager> peers_;
    std::unique_ptr<ZemReplyDispatcher> dispatcher_;
    std::vector<archive::Value> posted_;  // handled on this thread only
};

}  // namespace

TEST_F(ReplyScale, HundredThousandPoliciesAreStoredInBatchesAndReadBack) {
    constexpr int64_t kCount = 100'000;
    RecordingPeer runner(ZemIPCManager::kPolicyRunConnection, {"executePolicy:"});
    RecordingPeer bus(ZemIPCManager::kBusConnection, {"reportGetPolicyState:"});
    ASSERT_TRUE(runner.vended() && bus.vended());

    handleList(listReply(kCount, 1), kCount);
    const std::vector<size_t> sizes = answerBatches(1);
    ASSERT_EQ(sizes.size(), size_t(kCount) / ZemReplyDispatcher::kContentBatch);
    for (size_t s : sizes) EXPECT_EQ(s, ZemReplyDispatcher::kContentBatch);

    const auto ids = db_->getAllPolicyIds();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), size_t(kCount));
    std::set<int64_t> distinct(ids->begin(), ids->end());
    EXPECT_EQ(distinct.size(), size_t(kCount));
    EXPECT_EQ(*distinct.begin(), kBase);
    EXPECT_EQ(*distinct.rbegin(), kBase + kCount - 1);
    for (int64_t id : {kBase, kBase + 4'321, kBase + kCount - 1}) {
        auto rows = db_->lookupPolicyWithWhere(policydb::PolicyCondition::anyPolicyId({id}));
        ASSERT_TRUE(rows && rows->size() == 1) << id;
        const auto& row = (*rows)[0];
        EXPECT_EQ(row["policy_version"], 1);
        auto clear = UrlEncode::aes256_decrypt(row["content"].get<std::string>(),
                                               "usb" + std::to_string(id) + "1" + "600");
        ASSERT_TRUE(clear) << id;
        EXPECT_EQ(nlohmann::json::parse(*clear)["n"], id);
    }
    // Each batch is told to the runner and the report service as one reply would be.
    ASSERT_TRUE(runner.waitFor(sizes.size()));
    ASSERT_TRUE(bus.waitFor(sizes.size()));

    // The same list again asks for nothing; a list lacking every tenth policy deletes those rows
    // and has the runner read the table again.
    handleList(listReply(kCount, 1), kCount);
    EXPECT_TRUE(posted_.empty());
    handleList(listReply(kCount, 1, 10), size_t(kCount - kCount / 10));
    EXPECT_TRUE(posted_.empty());
    EXPECT_EQ(db_->getAllPolicyIds().value_or(std::vector<int64_t>{}).size(), size_t(kCount - kCount / 10));
    EXPECT_TRUE(db_->queryPolicy(kBase + 10).value_or(nlohmann::json::array()).empty());
    ASSERT_TRUE(runner.waitFor(sizes.size() + 1));
    dispatcher_->waitForPeers();
    const auto calls = runner.calls();
    EXPECT_TRUE(calls.back().args.empty() || calls.back().args[0].isNull()) << "told to re-read, no data";
}

// A new list while batches are still being asked for starts over from it: the reply to the earlier
// batch stores its rows but asks for nothing more, so the two lists are not fetched side by side.
TEST_F(ReplyScale, ANewListRestartsTheBatchesAndAnEarlierReplyMovesNothingOn) {
    constexpr size_t kBatch = ZemReplyDispatcher::kContentBatch;
    constexpr int64_t kCount = int64_t(kBatch * 5 / 2);
    constexpr int64_t kOther = kBase + 1'000'000;
    handleList(listReply(kCount, 1), kCount);
    ASSERT_EQ(posted_.size(), 1u);
    std::vector<archive::Value> earlier = std::move(posted_);
    posted_.clear();
    handleList(listReply(kCount, 1, 0, kOther), kCount);
    ASSERT_EQ(posted_.size(), 1u);
    std::vector<archive::Value> current = std::move(posted_);

    posted_ = std::move(earlier);
    EXPECT_EQ(answerBatches(1), (std::vector<size_t>{kBatch}));
    posted_ = std::move(current);
    EXPECT_EQ(answerBatches(1), (std::vector<size_t>{kBatch, kBatch, kBatch / 2}));
    EXPECT_EQ(db_->getAllPolicyIds().value_or(std::vector<int64_t>{}).size(), size_t(kCount) + kBatch);
}

}  // namespace ravaviza
