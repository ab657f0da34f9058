// What the -run job does with each parsed reply of the management server: new commands become
// notifications the scheduler answers with a request, the policy list and contents keep the policy
// database in step, the policy runner and the report service hear what changed, upgrade orders go
// to the upgrade app, configuration items to the configuration store, and an overdue ticket is
// marked in the account record.
//
// Replies may arrive on several threads at once: policy and command work is serialised under one
// lock, commands are claimed atomically in the command store, and database changes of one reply go
// in one transaction. Calls to the peers run in order on a serial queue of their own, each bounded
// by a time-out, so a hung peer never holds up the next reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/archive/Value.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WorkQueue.h"
#include "proto/zem_v5.pb.h"

namespace ravaviza {

namespace common {
class ZemCMDManager;
}
namespace zem {
class ZemResponse;
}

namespace hollin {

class ZemClientFMDB;
class ZemConfigManager;
class ZemIPCManager;
class ZemMachineManager;

class ZemReplyDispatcher {
  public:
    struct Environment {
        common::ZemCMDManager* commands = nullptr;  // null: the shared command store
        ZemClientFMDB* database = nullptr;          // null: the shared policy database
        ZemConfigManager* config = nullptr;         // null: the shared configuration store
        ZemIPCManager* peers = nullptr;             // null: the shared client of the peers
        // How a notification is posted; null: asynchronously on the main queue, default centre.
        std::function<void(const std::string& name, archive::Value object)> post;
        const dispatch::Clock* clock = nullptr;  // null: the system clock
        // The console user's name; null: ITDevice.
        std::function<std::string()> consoleUser;
        ZemMachineManager* machines = nullptr;  // null: the shared machine record
        // Where downloads go; empty: the product root.
        std::string downloadFolder;
    };

    // A policy row and its state built from one content item.
    struct PolicyRow {
        nlohmann::json row;
        nlohmann::json state;
    };

    static ZemReplyDispatcher& sharedInstance();
    ZemReplyDispatcher() : ZemReplyDispatcher(Environment{}) {}
    explicit ZemReplyDispatcher(Environment env);

    // Routes a parsed reply by the class of its typed message; other classes are ignored.
    void handleResponse(const zem::ZemResponse& response);
    void handleMessage(const google::protobuf::Message& message);

    void overdueTicket(const HeartbeatMsgRsp& reply);
    void handleHeartbeatCmd(const google::protobuf::RepeatedPtrField<CmdStatusRspItem>& items);
    void distributeUpgradeContent(const UpdateMsgRsp& reply);
    static std::string convertUpdateMsg(const UpdateMsgRsp& reply);
    // The ids that are new or changed; withdrawn rows are deleted.
    std::vector<int64_t> handlePolicyIDs(const google::protobuf::RepeatedPtrField<PolicyIdItem>& items);
    // The same for a list read item by item (a long list is never parsed whole).
    std::vector<int64_t> handlePolicyIdList(
        const std::function<void(const std::function<void(int64_t, int64_t)>&)>& list);
    // The contents of the new or changed ids are asked for in batches of this many, each after the
    // reply to the one before: a reply, its rows and the states sent on stay bounded however long
    // the list. Telling the peers of 500 states costs about 2 MiB for a moment; at a write tick a
    // batch, 100,000 policies arrive in about ten minutes.
    static constexpr size_t kContentBatch = 500;
    // Starts asking for the contents of these ids (replacing what was still to be asked for).
    void requestPolicyContents(std::vector<int64_t> ids);
    void handlePolicyContents(const google::protobuf::RepeatedPtrField<PolicyContItem>& items);
    // Nothing when the item's content is not a JSON object. Fields it lacks (or holds in another
    // type) take the table's defaults; a "content" that is not an object or array stores "".
    std::optional<PolicyRow> convertRspItemToDic(const PolicyContItem& item) const;
    void handleConfigResponse(const ConfigGetMsgRsp& reply);
    void handleFailureResponse() {}
    // Asks the report service to upload the debug logs.
    void distributeDebugReport();
    // Stores a location reply in the machine record (made when missing): the time of the answer,
    // the location as decimal text and the name servers.
    void handleNetworkLocation(const NetworkLocationGetMsgRsp& reply);
    // Downloads url on a queue of its own. The completion gets the file's path on HTTP 200, else
    // an error of the empty domain: 100 "URL地址不能为空" without a URL, 503 "response failed.%@"
    // for another status, 502 for a non-HTTP answer, or the transfer's own error.
    using DownloadCompletion =
        std::function<void(std::optional<std::string> path, std::optional<core::ErrorValue> error)>;
    void downloadUpgradeApp(const std::optional<std::string>& url, DownloadCompletion completionBlock);

    // The key a row's content is encrypted with: module, deadline without "-", ":" and " ", id,
    // version and run cycle, concatenated.
    static std::string contentKey(const nlohmann::json& row);

    // Waits until the peer calls queued so far have run (tests, an orderly stop).
    void waitForPeers();

  private:
    void post(const std::string& name, archive::Value object = archive::Null{});
    void onPeers(std::function<void(ZemIPCManager&)> call);
    dispatch::WallTime now() const;
    common::ZemCMDManager& commands();
    ZemClientFMDB& database();

    // Posts the next batch of ids whose contents are still to be asked for.
    void postNextContentBatch() REQUIRES(policyMutex_);
    // After a content reply: the next batch goes out when the reply answered the batch asked last.
    void contentsAnswered(const google::protobuf::RepeatedPtrField<PolicyContItem>& items);

    // Logs an unusable content item once per id and version (the server sends it at every poll).
    void noteUnusableContentLocked(const PolicyContItem& item) REQUIRES(policyMutex_);

    Environment env_;
    core::Mutex policyMutex_;
    std::set<std::pair<int64_t, int64_t>> unusableNoted_ GUARDED_BY(policyMutex_);
    std::vector<int64_t> contentPending_ GUARDED_BY(policyMutex_);  // ids still to be asked for
    size_t contentNext_ GUARDED_BY(policyMutex_) = 0;               // the first of them not yet asked
    std::vector<int64_t> contentAsked_ GUARDED_BY(policyMutex_);    // the batch asked last, sorted
    std::shared_ptr<dispatch::WorkQueue> peerQueue_;
    std::once_flag downloadQueueOnce_;
    std::shared_ptr<dispatch::WorkQueue> downloadQueue_;  // made on first use
};

}  // namespace hollin

}  // namespace ravaviza
