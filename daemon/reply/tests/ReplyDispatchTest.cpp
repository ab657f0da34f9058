// The reply dispatcher against a real policy database, a real command store and configuration
// store in a temporary root, and recording peers vended on real named connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/command/ZemCMDManager.h"
#include "daemon/policy/ZemClientFMDB.h"
#include "daemon/records/ZemMachineModel.h"
#include "daemon/reply/ZemCMDMedier.h"
#include "daemon/reply/ZemReplyDispatcher.h"
#include "daemon/reply/tests/RecordingPeer.h"
#include "daemon/siblings/ClientTesselManager.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "daemon/store/ZemConfigManager.h"
#include "framework/cipher/AesString.h"
#include "framework/process/ProcessInfoHelper.h"
#include "messaging/TesselClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/ipc/NamedConnection.h"
#include "platform/paths/Paths.h"
#include "tests/support/PolicyRows.h"
#include "tests/support/PortServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

using calix::ProcessInfoHelper;
using common::ZemCMDManager;
using hollin::ClientTesselManager;
using hollin::ZemClientFMDB;
using hollin::ZemConfigManager;
using hollin::ZemIPCManager;
using hollin::ZemMachineManager;
using hollin::ZemMachineModel;
using hollin::ZemReplyDispatcher;
using tessel::TesselClient;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using replytest::Call;
using replytest::RecordingPeer;

namespace {

std::string textOf(const archive::Value& v) {
    const archive::Data* d = v.data();
    return d ? std::string(d->begin(), d->end()) : std::string();
}

class ReplyDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        commands_ = std::make_unique<ZemCMDManager>((root_ / "cmd.archive").string());
        commands_->initialCMD();
        db_ = std::make_unique<ZemClientFMDB>((root_ / "RavAviza.sqlite").string());
        config_ = std::make_unique<ZemConfigManager>((root_ / "config.archive").string());
        ZemIPCManager::Options o;
        o.lookupTimeout = std::chrono::seconds(2);
        o.callTimeout = std::chrono::seconds(5);
        o.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        };
        o.startApp = [this](const std::string& path, const std::vector<std::string>& args) {
            std::lock_guard lock(mutex_);
            started_.push_back({path, args});
            if (onStart_) onStart_(path);
        };
        peers_ = std::make_unique<ZemIPCManager>(o);
        ZemReplyDispatcher::Environment env;
        env.commands = commands_.get();
        env.database = db_.get();
        env.config = config_.get();
        env.peers = peers_.get();
        env.clock = &clock_;
        env.consoleUser = [] { return std::string("tester"); };
        env.post = [this](const std::string& name, archive::Value object) {
            if (onPost_) onPost_(name);
            std::lock_guard lock(mutex_);
            posts_.emplace_back(name, std::move(object));
        };
        dispatcher_ = std::make_unique<ZemReplyDispatcher>(env);
    }
    void TearDown() override {
        dispatcher_->waitForPeers();
        dispatcher_.reset();
        commands_->waitForPendingChanges();
    }

    std::vector<std::pair<std::string, archive::Value>> posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    int64_t storedSeq(int64_t type) {
        commands_->waitForPendingChanges();
        for (const auto& m : commands_->localCMDModels())
            if (m.cmd_type == type) return m.curr_seq;
        return -100;
    }
    static HeartbeatMsgRsp heartbeat(std::vector<std::tuple<int32_t, int64_t, int64_t>> cmds) {
        HeartbeatMsgRsp hb;
        for (auto [type, seq, deadline] : cmds) {
            auto* item = hb.add_reqitemsarray();
            item->set_cmdtype(type);
            item->set_cmdseq(seq);
            item->set_deadline(deadline);
        }
        return hb;
    }
    void storeRow(int64_t id, int64_t version) {
        ASSERT_TRUE(db_->upsertPolicy(testsupport::policyRow(id, version)));
    }
    std::map<int64_t, int64_t> storedVersions() {
        std::map<int64_t, int64_t> out;
        for (int64_t id : db_->getAllPolicyIds().value_or(std::vector<int64_t>{})) {
            auto rows = db_->queryPolicy(id);
            if (rows && !rows->empty()) out[id] = (*rows)[0]["policy_version"].get<int64_t>();
        }
        return out;
    }

    testsupport::TempRoot tempRoot_{"reply-dispatch"};
    fs::path root_ = tempRoot_.path();
    dispatch::ManualClock clock_{dispatch::WallTime(std::chrono::seconds(1'700'000'000))};
    std::unique_ptr<ZemCMDManager> commands_;
    std::unique_ptr<ZemClientFMDB> db_;
    std::unique_ptr<ZemConfigManager> config_;
    std::unique_ptr<ZemIPCManager> peers_;
    std::unique_ptr<ZemReplyDispatcher> dispatcher_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, archive::Value>> posts_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::vector<std::pair<std::string, std::vector<std::string>>> started_;
    std::function<void(const std::string&)> onStart_;
    std::function<void(const std::string&)> onPost_;
};

TEST_F(ReplyDispatch, EachCommandTypePostsItsNotificationOnceAndStoresItsSequence) {
    struct Case {
        int32_t type;
        const char* notification;  // nullptr: none
        bool stored;
    };
    const Case cases[] = {
        {1, "start_getupgrade_fromheart_notification", true},
        {2, nullptr, true},
        {3, nullptr, true},
        {4, "start_getconfig_fromheart_notification", true},
        {5, "start_getpolicy_fromheart_notification", true},
        {6, nullptr, false},
        {7, nullptr, false},
        {8, "start_getpolicy_fromheart_notification", true},
    };
    RecordingPeer bus(ZemIPCManager::kBusConnection, {"uploadDebugLog", "reportGetPolicyState:"});
    ASSERT_TRUE(bus.vended());
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        posts_.clear();
        const int64_t before = storedSeq(c.type);
        const HeartbeatMsgRsp hb = heartbeat({{c.type, before + 1, 0}});
        dispatcher_->handleMessage(hb);
        dispatcher_->handleMessage(hb);  // the same command again is not new
        auto seen = posts();
        if (c.notification) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, c.notification);
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(storedSeq(c.type), c.stored ? before + 1 : before);
    }
    dispatcher_->waitForPeers();
    auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 1u);  // the debug command, once
    EXPECT_EQ(calls[0].selector, "uploadDebugLog");
}

TEST_F(ReplyDispatch, AReplyOfManyCommandsIsActedOnThenSavedOnce) {
    // 200 commands, 25 of each type with rising sequences, in one heartbeat.
    std::vector<std::tuple<int32_t, int64_t, int64_t>> items;
    for (int i = 0; i < 200; ++i) items.emplace_back(i % 8 + 1, i / 8 + 1, 0);
    const HeartbeatMsgRsp hb = heartbeat(items);
    RecordingPeer bus(ZemIPCManager::kBusConnection, {"uploadDebugLog"});
    ASSERT_TRUE(bus.vended());
    const std::string archivePath = (root_ / "cmd.archive").string();
    auto sequencesOnDisk = [&] {
        std::map<int64_t, int64_t> out;
        ZemCMDManager reloaded(archivePath);
        for (const auto& m : reloaded.localCMDModels()) out[m.cmd_type] = m.curr_seq;
        return out;
    };
    const std::map<int64_t, int64_t> expected = {{1, 25}, {2, 25}, {3, 25}, {4, 25},
                                                 {5, 25}, {6, 0},  {7, 0},  {8, 25}};
    const std::map<int64_t, int64_t> before = sequencesOnDisk();
    std::optional<std::map<int64_t, int64_t>> atLastPost;
    onPost_ = [&](const std::string&) { atLastPost = sequencesOnDisk(); };
    commands_->waitForPendingChanges();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    dispatcher_->handleMessage(hb);
    commands_->waitForPendingChanges();

    int saves = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0 && std::string(event->name) == "cmd.archive") ++saves;
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(saves, 1) << "one write of the store for the whole reply";
    ASSERT_TRUE(atLastPost.has_value());
    EXPECT_EQ(*atLastPost, before) << "a crash before the acts leaves the commands to come again";
    // Each new command of an acting type is acted on, in the reply's order.
    EXPECT_EQ(posts().size(), 100u);
    dispatcher_->waitForPeers();
    EXPECT_EQ(bus.calls().size(), 25u);
    // A restart reads them all back.
    EXPECT_EQ(sequencesOnDisk(), expected);
}

TEST_F(ReplyDispatch, DeadlinesDropOnlyExpiredCommands) {
    // The clock reads 1'700'000'000 s; the compared time is UTC+8 as the date helper gives it.
    dispatcher_->handleMessage(heartbeat({{5, 1, 1'600'000'000}}));  // expired
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(storedSeq(5), 0);
    dispatcher_->handleMessage(heartbeat({{5, 2, 0}}));              // never expires
    dispatcher_->handleMessage(heartbeat({{4, 3, 1'800'000'000}}));  // still ahead
    auto seen = posts();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(storedSeq(5), 2);
    EXPECT_EQ(storedSeq(4), 3);
}

TEST_F(ReplyDispatch, TheSameCommandFromConcurrentRepliesIsClaimedOnce) {
    const HeartbeatMsgRsp hb = heartbeat({{5, 7, 0}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatcher_->handleMessage(hb); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(storedSeq(5), 7);
}

TEST_F(ReplyDispatch, PolicyListAsksForNewAndChangedIdsAndDeletesWithdrawnOnes) {
    RecordingPeer runner(ZemIPCManager::kPolicyRunConnection, {"executePolicy:", "responseLiveOfBiz"});
    ASSERT_TRUE(runner.vended());
    const int64_t big = int64_t{1} << 40;
    storeRow(1, 1);
    storeRow(2, 5);
    storeRow(3, 1);
    storeRow(10, 1);
    PolicyIDGetMsgRsp list;
    auto add = [&](int64_t id, int64_t version) {
        auto* item = list.add_rspitemsarray();
        item->set_id_p(id);
        item->set_version(version);
    };
    add(1, 1);    // unchanged
    add(2, 4);    // stored is newer: kept
    add(10, 2);   // changed
    add(big, 1);  // new, beyond 32 bits
    // 3 is withdrawn
    dispatcher_->handleMessage(list);
    auto seen = posts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "start_getpolicycontent_notification");
    std::vector<int64_t> asked;
    for (const auto& v : *seen[0].second.array()) asked.push_back(*v.integer());
    EXPECT_EQ(asked, (std::vector<int64_t>{10, big}));
    EXPECT_EQ(storedVersions(), (std::map<int64_t, int64_t>{{1, 1}, {2, 5}, {10, 1}}));
    dispatcher_->waitForPeers();
    EXPECT_TRUE(runner.calls().empty());  // new content follows; the runner hears of it then

    // The same list again for the stored ones: nothing to ask, nothing to tell.
    posts_.clear();
    PolicyIDGetMsgRsp same;
    for (auto [id, v] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 5}, {10, 1}}) {
        auto* item = same.add_rspitemsarray();
        item->set_id_p(id);
        item->set_version(v);
    }
    dispatcher_->handleMessage(same);
    dispatcher_->waitForPeers();
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(runner.calls().empty());

    // Only withdrawn: the row goes and the runner re-reads the table (no data).
    same.mutable_rspitemsarray()->RemoveLast();
    dispatcher_->handleMessage(same);
    dispatcher_->waitForPeers();
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(storedVersions(), (std::map<int64_t, int64_t>{{1, 1}, {2, 5}}));
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].selector, "executePolicy:");
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_TRUE(calls[0].args[0].isNull());
}

TEST_F(ReplyDispatch, PolicyContentsAreStoredEncryptedAndReportedToRunnerAndReportService) {
    RecordingPeer runner(ZemIPCManager::kPolicyRunConnection, {"executePolicy:"});
    RecordingPeer bus(ZemIPCManager::kBusConnection, {"reportGetPolicyState:", "uploadDebugLog"});
    ASSERT_TRUE(runner.vended() && bus.vended());
    storeRow(7, 1);  // replaced by the new version
    PolicyContGetMsgRsp reply;
    auto add = [&](int64_t id, int64_t version, const std::string& content) {
        auto* item = reply.add_rspitemsarray();
        item->set_id_p(id);
        item->set_version(version);
        item->set_content(content);
    };
    const int64_t big = (int64_t{1} << 33) + 5;
    add(7, 2,
        R"({"module":"wifi","runcycle":30,"deadline":"2030-01-02 03:04:05","md5":"ab","content":{"k":[1,2]}})");
    add(big, 3, R"({"module":"usb","content":[{"x":"y"}]})");  // defaults
    // Fields the content lacks take the table's defaults; a "content" that is no container
    // stores the empty text. Only content that is not a JSON object is skipped.
    add(8, 1, R"({"module":"bare","content":"not a container"})");
    add(10, 4, R"({"deadline":5})");
    add(9, 1, "not json");
    add(11, 1, R"([{"module":"listed"}])");
    // Content printed with indentation grows with its depth: one that nests past any real document
    // is not JSON to us, and one that would print to many times its size is not stored.
    add(12, 1, R"({"module":"deep","content":)" + std::string(5000, '[') + std::string(5000, ']') + "}");
    std::string wide(2000 * 2, ',');
    for (size_t i = 0; i < wide.size(); i += 2) wide[i] = '1';
    wide.pop_back();
    add(13, 1, R"({"module":"wide","content":)" + std::string(60, '[') + wide + std::string(60, ']') + "}");
    dispatcher_->handleMessage(reply);

    auto rows =
        db_->lookupPolicyWithWhere(policydb::PolicyCondition::anyPolicyId({7, big, 8, 9, 10, 11, 12, 13}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 4u);
    std::map<int64_t, nlohmann::json> byId;
    for (const auto& r : *rows) byId[r["policy_id"].get<int64_t>()] = r;
    const auto& a = byId.at(7);
    EXPECT_EQ(a["policy_version"], 2);
    EXPECT_EQ(a["policy_moudle"], "wifi");
    EXPECT_EQ(a["runCycle"], 30);
    EXPECT_EQ(a["md5"], "ab");
    auto clear = UrlEncode::aes256_decrypt(a["content"].get<std::string>(),
                                           "wifi20300102030405"
                                           "7"
                                           "2"
                                           "30");
    ASSERT_TRUE(clear);
    EXPECT_EQ(nlohmann::json::parse(*clear), nlohmann::json::parse(R"({"k":[1,2]})"));
    const auto& b = byId.at(big);
    EXPECT_EQ(b["runCycle"], 600);
    EXPECT_EQ(b["deadline"], "");
    EXPECT_EQ(b["md5"], "");
    clear = UrlEncode::aes256_decrypt(b["content"].get<std::string>(), "usb" + std::to_string(big) + "3600");
    ASSERT_TRUE(clear);
    EXPECT_EQ(nlohmann::json::parse(*clear), nlohmann::json::parse(R"([{"x":"y"}])"));
    EXPECT_EQ(byId.at(8)["policy_moudle"], "bare");
    EXPECT_EQ(byId.at(8)["content"], "");
    const auto& bare = byId.at(10);
    EXPECT_EQ(bare["policy_moudle"], "");
    EXPECT_EQ(bare["deadline"], "");
    EXPECT_EQ(bare["runCycle"], 600);
    EXPECT_EQ(bare["content"], "");

    ASSERT_TRUE(runner.waitFor(1));
    ASSERT_TRUE(bus.waitFor(1));
    dispatcher_->waitForPeers();
    auto run = runner.calls();
    ASSERT_EQ(run.size(), 1u);
    const std::string data = textOf(run[0].args.at(0));
    EXPECT_NE(data.find('\n'), std::string::npos);  // pretty-printed
    auto states = nlohmann::json::parse(data);
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[0]["policyId"], "7");
    EXPECT_EQ(states[1]["policyId"], std::to_string(big));
    EXPECT_EQ(states[1]["policyVersion"], "3");
    EXPECT_EQ(states[0]["runState"], 0);
    EXPECT_EQ(states[0]["lastTimeStamp"].get<std::string>().size(), 19u);
    auto report = bus.calls();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].selector, "reportGetPolicyState:");
    const archive::Array* reported = report[0].args.at(0).array();
    ASSERT_TRUE(reported);
    ASSERT_EQ(reported->size(), 4u);
    EXPECT_EQ(*(*reported)[1].find("policyId")->string(), std::to_string(big));
}

TEST_F(ReplyDispatch, PolicyRowsThatCannotBeStoredRollThePolicyCommandBack) {
    RecordingPeer runner(ZemIPCManager::kPolicyRunConnection, {"executePolicy:"});
    ASSERT_TRUE(runner.vended());
    storeRow(1, 1);  // the table exists
    dispatcher_->handleMessage(heartbeat({{5, 7, 0}}));
    dispatcher_->handleMessage(heartbeat({{5, 8, 0}}));
    ASSERT_EQ(storedSeq(5), 8);

    // The database refuses every new row, as a full disk would.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "RavAviza.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON policy "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    PolicyContGetMsgRsp reply;
    auto* item = reply.add_rspitemsarray();
    item->set_id_p(2);
    item->set_version(1);
    item->set_content(R"({"module":"wifi","content":{"k":1}})");
    dispatcher_->handleMessage(reply);
    dispatcher_->waitForPeers();

    EXPECT_EQ(storedSeq(5), 7) << "the next heartbeat brings the policy command again";
    EXPECT_EQ(storedVersions(), (std::map<int64_t, int64_t>{{1, 1}}));
    EXPECT_TRUE(runner.calls().empty());
    posts_.clear();
    dispatcher_->handleMessage(heartbeat({{5, 8, 0}}));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].first, "start_getpolicy_fromheart_notification");
}

TEST_F(ReplyDispatch, HostileRepliesAreHandledWithoutHarm) {
    HeartbeatMsgRsp many;
    for (int i = 0; i < 5000; ++i) {
        auto* item = many.add_reqitemsarray();
        item->set_cmdtype(i % 12 - 2);  // types out of range too
        item->set_cmdseq(i);
        item->set_deadline(i % 3 == 0 ? INT64_MAX : 0);
    }
    dispatcher_->handleMessage(many);
    PolicyContGetMsgRsp big;
    auto* item = big.add_rspitemsarray();
    item->set_id_p(INT64_MIN);
    item->set_version(INT64_MAX);
    item->set_content(R"({"module":"m","content":{"blob":")" + std::string(4u << 20, 'a') + "\"}}");
    dispatcher_->handleMessage(big);
    auto versions = storedVersions();
    ASSERT_EQ(versions.count(INT64_MIN), 1u);
    EXPECT_EQ(versions[INT64_MIN], INT64_MAX);
    // The daemon exits above 100 MiB resident; hostile replies must leave it well under that.
    if (testsupport::kMemoryFiguresMeaningful) {
        EXPECT_LT(ProcessInfoHelper::appMemoryUsage(), 100.0);
    }
}

TEST_F(ReplyDispatch, UpgradeOrdersReachTheUpgradeAppAsJson) {
    UpdateMsgRsp none;
    none.set_uptype(3);
    dispatcher_->handleMessage(none);
    dispatcher_->waitForPeers();
    EXPECT_TRUE(started_.empty());

    RecordingPeer upgrade(
        ZemIPCManager::kUpgradeConnection,
        {"startUpgradeApp:", "startDownloadUpgradeAndNotInstall:", "startUpgradeByTipUser"});
    ASSERT_TRUE(upgrade.vended());
    UpdateMsgRsp order;
    order.set_uptype(1);
    order.set_updateurl("http://127.0.0.1/p.pkg");
    order.set_md5("abc");
    dispatcher_->handleMessage(order);
    ASSERT_TRUE(upgrade.waitFor(1));
    auto calls = upgrade.calls();
    EXPECT_EQ(calls[0].selector, "startUpgradeApp:");
    EXPECT_EQ(nlohmann::json::parse(textOf(calls[0].args.at(0))),
              nlohmann::json({{"type", 1}, {"url", "http://127.0.0.1/p.pkg"}, {"md5", "abc"}}));
    EXPECT_TRUE(started_.empty());  // it answered: nothing started

    peers_->upgradeIPC(std::nullopt, 5);
    peers_->upgradeIPC(std::string("{}"), 5);
    calls = upgrade.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].selector, "startUpgradeByTipUser");
    EXPECT_EQ(calls[2].selector, "startDownloadUpgradeAndNotInstall:");
}

TEST_F(ReplyDispatch, AMissingUpgradeAppIsCopiedStartedAndLookedForTwelveMoreTimes) {
    // The UI bundle's copy of the upgrade app; none in AppUpgrade yet.
    const fs::path source = fs::path(paths::uiAppResources()) / "Perrow.app/Contents/MacOS";
    fs::create_directories(source);
    std::ofstream(source / "Marlet") << "#!/bin/sh\n";
    peers_->upgradeIPC(std::string("{}"), 4);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].first, paths::upgradeAppExecutable());
    EXPECT_EQ(started_[0].second, (std::vector<std::string>{"-upgrade"}));
    ASSERT_EQ(sleeps_.size(), 13u);  // 2 s, then twelve of 1 s
    EXPECT_EQ(sleeps_[0], 2000ms);
    EXPECT_EQ(sleeps_[12], 1000ms);

    // Copying again over the existing copy replaces it instead of nesting a second bundle in it.
    std::ofstream(source / "Marlet") << "#!/bin/sh\n# v2\n";
    ASSERT_TRUE(
        ZemIPCManager::installUpgradeCopy((fs::path(paths::uiAppResources()) / "Perrow.app").string()));
    const fs::path copy = fs::path(paths::appUpgradeFolder()) / "Perrow.app";
    EXPECT_FALSE(fs::exists(copy / "Perrow.app"));
    std::ifstream in(copy / "Contents/MacOS/Marlet");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("v2"), std::string::npos);

    // An app that comes up after its start is found and told.
    sleeps_.clear();
    started_.clear();
    std::unique_ptr<RecordingPeer> late;
    onStart_ = [&](const std::string&) {
        late = std::make_unique<RecordingPeer>(ZemIPCManager::kUpgradeConnection,
                                               std::vector<std::string>{"startUpgradeApp:"});
    };
    peers_->upgradeIPC(std::string(R"({"type":2})"), 2);
    ASSERT_TRUE(late && late->vended());
    EXPECT_EQ(late->calls().size(), 1u);
    EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(ReplyDispatch, AHungPeerHoldsUpNeitherDispatchNorTheNextPeerCallForEver) {
    // A runner that takes calls and never answers until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    ipc::VendedObject o;
    o.add("executePolicy:", [&](const archive::Array&) -> std::optional<archive::Value> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        return std::nullopt;
    });
    auto hung = ipc::NamedConnection::vend(ZemIPCManager::kPolicyRunConnection, std::move(o));
    ASSERT_TRUE(hung);
    RecordingPeer bus(ZemIPCManager::kBusConnection, {"reportGetPolicyState:", "uploadDebugLog"});
    ZemIPCManager::Options quick;
    quick.lookupTimeout = std::chrono::seconds(2);
    quick.callTimeout = std::chrono::seconds(10);
    ZemIPCManager peers(quick);
    ZemReplyDispatcher::Environment env;
    env.commands = commands_.get();
    env.database = db_.get();
    env.peers = &peers;
    env.post = [this](const std::string& name, archive::Value object) {
        std::lock_guard lock(mutex_);
        posts_.emplace_back(name, std::move(object));
    };
    ZemReplyDispatcher dispatcher(env);

    PolicyContGetMsgRsp reply;
    auto* item = reply.add_rspitemsarray();
    item->set_id_p(1);
    item->set_version(1);
    item->set_content(R"({"module":"m","content":{}})");
    const auto start = std::chrono::steady_clock::now();
    dispatcher.handleMessage(reply);
    dispatcher.handleMessage(heartbeat({{3, 1, 0}}));  // a debug command right behind it
    // Dispatch did not wait for the peer, whose call times out only after 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // The debug upload is asked for once the hung call has timed out.
    EXPECT_TRUE(bus.waitFor(2, 60s));
    dispatcher.waitForPeers();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].selector, "uploadDebugLog");
}

TEST_F(ReplyDispatch, ConfigurationItemsReachTheStore) {
    ConfigGetMsgRsp reply;
    auto* item = reply.add_configitemsarray();
    item->set_type(ZemConfigManager::kHeartbeatType);
    item->set_value("45");
    dispatcher_->handleMessage(reply);
    EXPECT_EQ(config_->intervalOfType(ZemConfigManager::kHeartbeatType, std::chrono::seconds(60)).count(),
              45);
}

TEST_F(ReplyDispatch, ThePortAnswersTheLastGoodServerToItsOneMessage) {
    auto manager = ClientTesselManager::create([] { return std::string("http://127.0.0.1:8443"); });
    ASSERT_TRUE(manager->config());
    TesselClient client;
    client.setSendTimeout(std::chrono::seconds(5));
    client.setReceiveTimeout(std::chrono::seconds(5));
    uint64_t code = 0;
    auto answer = client.sendMessageWithName(ClientTesselManager::kListenKey, {}, 20001, &code);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "http://127.0.0.1:8443");
    answer = client.sendMessageWithName(ClientTesselManager::kListenKey, {}, 20002, &code);
    EXPECT_TRUE(!answer || std::string(answer->begin(), answer->end()) == "0");
}

// The class operation sends through the shared manager's client and hands the result code and the
// reply to its completion, also when nobody listens under the name.
TEST_F(ReplyDispatch, TheSharedClientSendsAndCompletesWithCodeAndReply) {
    auto manager = ClientTesselManager::create([] { return std::string("http://10.1.2.3:443"); });
    ASSERT_TRUE(manager->config("HollinIPCListenKey.test"));
    struct Outcome {
        int calls = 0;
        uint64_t code = 0;
        std::optional<std::vector<uint8_t>> reply;
    };
    auto send = [](const std::string& name, int32_t msgid) {
        Outcome out;
        ClientTesselManager::sendMessageWithName(
            name, {'x'}, msgid, [&out](uint64_t code, std::optional<std::vector<uint8_t>> reply) {
                ++out.calls;
                out.code = code;
                out.reply = std::move(reply);
            });
        return out;
    };
    Outcome served = send("HollinIPCListenKey.test", 20001);
    EXPECT_EQ(served.calls, 1);
    EXPECT_EQ(served.code, tessel::TesselReplyReceived);
    ASSERT_TRUE(served.reply);
    EXPECT_EQ(std::string(served.reply->begin(), served.reply->end()), "http://10.1.2.3:443");

    Outcome unanswered = send("HollinIPCListenKey.test", 20002);
    EXPECT_EQ(unanswered.calls, 1);
    // The library answers a message its delegate leaves unanswered with "0".
    EXPECT_TRUE(!unanswered.reply || std::string(unanswered.reply->begin(), unanswered.reply->end()) == "0");

    Outcome nobody = send("HollinIPCListenKey.nobody", 20001);
    EXPECT_EQ(nobody.calls, 1);
    EXPECT_NE(nobody.code, tessel::TesselReplyReceived);
    EXPECT_FALSE(nobody.reply);
}

}  // namespace

// The policy runner's timed policies: a reachable runner's answer decides, an unreachable one
// counts as running; a restart reaches the runner, or loads its job (never unloads) and looks again.
TEST_F(ReplyDispatch, TimedPoliciesOfTheRunnerAreCheckedAndRestarted) {
    {
        std::atomic<int> restarts{0};
        ipc::VendedObject o;
        o.add("schemePolicyIsValide",
              [](const archive::Array&) -> std::optional<archive::Value> { return archive::Value(false); });
        o.add("restartTimerPolicy", [&restarts](const archive::Array&) -> std::optional<archive::Value> {
            ++restarts;
            return std::nullopt;
        });
        auto runner = ipc::NamedConnection::vend(ZemIPCManager::kPolicyRunConnection, std::move(o));
        ASSERT_TRUE(runner);
        EXPECT_FALSE(peers_->schemePolicyOnlive());
        peers_->restartSchemePolicy();
        EXPECT_EQ(restarts.load(), 1);
    }
    struct Case {
        bool jobFile;
        std::vector<std::string> launchctlArgs;  // empty: nothing started
    };
    for (const Case& c : {Case{false, {}}, Case{true, {"load"}}}) {
        SCOPED_TRACE(c.jobFile ? "job file present" : "job file missing");
        const fs::path job = fs::path(paths::launchDaemonsFolder()) / "com.velmora.Marlet.Daemon.plist";
        std::error_code ec;
        fs::remove(job, ec);
        if (c.jobFile) {
            fs::create_directories(job.parent_path());
            std::ofstream(job) << "<plist/>";
        }
        {
            std::lock_guard lock(mutex_);
            started_.clear();
            sleeps_.clear();
        }
        EXPECT_TRUE(peers_->schemePolicyOnlive());
        peers_->restartSchemePolicy();
        std::lock_guard lock(mutex_);
        if (c.launchctlArgs.empty()) {
            EXPECT_TRUE(started_.empty());
        } else {
            ASSERT_EQ(started_.size(), 1u);
            ASSERT_FALSE(started_[0].second.empty());
            EXPECT_EQ(started_[0].second[0], "load");
            EXPECT_EQ(started_[0].second.back(), job.string());
            ASSERT_EQ(sleeps_.size(), 1u);
            EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(5000));
        }
    }
}

// A running copy of the upgrade app that does not answer is asked to end (TERM) before a new one
// starts; an upgrade the user asked for ends it at once (KILL). Other programs are left alone.
TEST_F(ReplyDispatch, RunningUpgradeAppsAreEndedBeforeANewStart) {
    const fs::path exe = paths::upgradeAppExecutable();
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    for (int32_t type : {4, -1}) {
        SCOPED_TRACE(type);
        const pid_t copy = ::fork();
        if (copy == 0) {
            ::execl(exe.c_str(), "Marlet", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const pid_t other = ::fork();
        if (other == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(copy, 0);
        ASSERT_GT(other, 0);
        int status = 0;
        auto endBoth = [&] {
            ::kill(copy, SIGKILL);
            ::waitpid(copy, &status, 0);
            ::kill(other, SIGKILL);
            ::waitpid(other, &status, 0);
        };
        // Wait until the child runs the copy's program, not the test's.
        auto runsCopy = [&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(copy) + "/exe", ec) == exe;
        };
        if (!testsupport::eventually(runsCopy)) {
            endBoth();
            FAIL() << "the child did not start the copy's program";
        }
        peers_->upgradeIPC(std::nullopt, type);
        if (!testsupport::eventually([&] { return ::waitpid(copy, &status, WNOHANG) != 0; })) {
            endBoth();
            FAIL() << "the running copy was not ended";
        }
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), type == -1 ? SIGKILL : SIGTERM);
        EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
        ::kill(other, SIGKILL);
        ::waitpid(other, &status, 0);
    }
}

}  // namespace ravaviza

namespace ravaviza {

TEST(CommandMediator, EachCommandTypeStartsItsWork) {
    struct Case {
        int64_t type;
        const char* notification;  // nullptr: none
        bool debugReport;
    } cases[] = {
        {1, "start_getupgrade_fromheart_notification", false},
        {2, nullptr, false},
        {3, nullptr, true},
        {4, "start_getconfig_fromheart_notification", false},
        {5, "start_getpolicy_fromheart_notification", false},
        {6, nullptr, false},
        {7, nullptr, false},
        {8, "start_getpolicy_fromheart_notification", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::vector<std::string> posted;
        int reports = 0;
        hollin::ZemCMDMedier medier([&](const std::string& name) { posted.push_back(name); },
                                    [&] { ++reports; });
        common::ZemCMDModel model;
        model.cmd_type = c.type;
        model.curr_seq = 1;
        medier.handleCmdResponse(model);
        EXPECT_EQ(posted,
                  c.notification ? std::vector<std::string>{c.notification} : std::vector<std::string>{});
        EXPECT_EQ(reports, c.debugReport ? 1 : 0);
    }
}

TEST_F(ReplyDispatch, ConnectionsToPeersThatWentAwayAreCleanedAndLookedUpAfresh) {
    auto peer = std::make_unique<RecordingPeer>(ZemIPCManager::kBusConnection,
                                                std::vector<std::string>{"reportGetPolicyState:"});
    ASSERT_TRUE(peer->vended());
    peers_->reportPolicyState(nlohmann::json::array());
    peers_->reportPolicyState(nlohmann::json::array());  // over the kept connection
    ASSERT_TRUE(peer->waitFor(2));
    EXPECT_EQ(peers_->cleanInvalidConnection(), 0u) << "a live peer's connection is kept";

    peer.reset();  // the peer goes away; its connection ends
    size_t dropped = 0;
    EXPECT_TRUE(testsupport::eventually([&] { return (dropped = peers_->cleanInvalidConnection()) != 0; }))
        << "waited for the gone peer's connection to be seen as invalid";
    EXPECT_EQ(dropped, 1u);

    // A new peer of the same name is reached through a fresh lookup.
    RecordingPeer again(ZemIPCManager::kBusConnection, {"reportGetPolicyState:"});
    ASSERT_TRUE(again.vended());
    peers_->reportPolicyState(nlohmann::json::array());
    EXPECT_TRUE(again.waitFor(1));
}

TEST_F(ReplyDispatch, ALocationReplyIsStoredInTheMachineRecordMadeWhenMissing) {
    ZemMachineManager machines;
    ASSERT_FALSE(machines.getMachineInfoFromLocal().has_value());
    ZemReplyDispatcher::Environment env;
    env.machines = &machines;
    dispatch::ManualClock clock(dispatch::WallTime(std::chrono::seconds(1'700'000'123)));
    env.clock = &clock;
    ZemReplyDispatcher dispatcher(env);
    NetworkLocationGetMsgRsp reply;
    reply.set_netlocation(1);
    reply.set_dns("10.0.0.1,10.0.0.2||10.1.0.1");
    dispatcher.handleNetworkLocation(reply);
    auto stored = ZemMachineManager().getMachineInfoFromLocal();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->netType, "1");
    EXPECT_EQ(stored->domainsOfDNS, "10.0.0.1,10.0.0.2||10.1.0.1");
    EXPECT_EQ(stored->lastRequestTime, 1'700'000'123.0);

    // An existing record keeps what the reply does not carry.
    ZemMachineModel withType = *stored;
    withType.machineType = "10";
    ASSERT_TRUE(machines.saveMachineInfoToLocal(withType));
    reply.set_netlocation(0);
    dispatcher.handleNetworkLocation(reply);
    stored = ZemMachineManager().getMachineInfoFromLocal();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->netType, "0");
    EXPECT_EQ(stored->machineType, "10");
}

TEST_F(ReplyDispatch, UpgradeDownloadsGiveTheFileOnStatus200AndThePartsErrorsOtherwise) {
    const fs::path served = root_ / "served";
    fs::create_directories(served);
    std::ofstream(served / "app.pkg") << "package bytes";
    testsupport::PortServer server({RAVAVIZA_PYTHON, UPGRADE_HTTP_SERVER, "--dir", served.string(), "--log",
                                    (root_ / "http.log").string()});
    ASSERT_GT(server.port(), 0) << "waited for the HTTP server's port";
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> contents;  // on success
        long code;                            // on failure
        const char* reason;
    } cases[] = {
        {base + "/app.pkg", "package bytes", 0, ""},
        {base + "/status/404", std::nullopt, 503, "response failed.404"},
        {std::nullopt, std::nullopt, 100, "URL地址不能为空"},
    };
    ZemReplyDispatcher::Environment env;
    env.downloadFolder = (root_ / "downloads").string();
    fs::create_directories(env.downloadFolder);
    ZemReplyDispatcher dispatcher(env);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("no URL"));
        std::promise<std::pair<std::optional<std::string>, std::optional<core::ErrorValue>>> done;
        auto result = done.get_future();
        dispatcher.downloadUpgradeApp(c.url, [&](auto path, auto error) { done.set_value({path, error}); });
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "waited for the download's completion";
        auto [path, error] = result.get();
        if (c.contents) {
            ASSERT_TRUE(path.has_value());
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(testsupport::readText(*path), *c.contents);
        } else {
            EXPECT_FALSE(path.has_value());
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, (core::ErrorValue{"", c.code, c.reason}));
        }
    }
}

}  // namespace ravaviza
