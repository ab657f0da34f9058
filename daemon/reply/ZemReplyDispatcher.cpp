#include "ZemReplyDispatcher.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/account/AccountModel.h"
#include "common/command/ZemCMDManager.h"
#include "common/device/ITDevice.h"
#include "common/logger/LogWriter.h"
#include "daemon/link/ZemSocketManager.h"
#include "daemon/messages/ZemNotificationNames.h"
#include "daemon/policy/ZemClientFMDB.h"
#include "daemon/records/ZemMachineModel.h"
#include "daemon/reply/ZemCMDMedier.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "daemon/store/ZemConfigManager.h"
#include "framework/cipher/AesString.h"
#include "framework/encoding/DateUtil.h"
#include "framework/process/FileManager.h"
#include "platform/core/JsonNesting.h"
#include "platform/core/Mutex.h"
#include "platform/dispatch/NotificationCenter.h"
#include "proto/ZemResponse.h"
#include "upgrade/engine/UpgradeRequest.h"

namespace ravaviza {

using common::AccountModel;
using common::ITDevice;
using common::processLog;
using common::ZemCMDManager;
using common::ZemCMDModel;
using zem::ZemResponse;

namespace hollin {

namespace {

constexpr common::LogWriter log{common::processLog};

// A policy list from this many rows on leaves enough freed memory behind to give it back.
constexpr size_t kTrimAfterRows = 1000;

// The run cycle or deadline as the key takes it: text as it stands, a whole number in decimal.
std::string keyText(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number()) return nlohmann::json(v).dump();
    return {};
}

// The policy's content is stored printed with two spaces a level, which adds a line break and an
// indentation for every element: a small but deep or wide document would print to many times its
// size. This counts what the indentation adds without printing, stopping once past limit.
size_t indentationBytes(const nlohmann::json& value, size_t depth, size_t limit) {
    constexpr size_t kIndent = 2;
    if (!value.is_structured() || value.empty()) return 0;
    size_t added = 1 + kIndent * depth;  // the closing bracket's own line
    for (const auto& [key, child] : value.items()) {
        added += 1 + kIndent * (depth + 1) + (value.is_object() ? 1 : 0);  // line, indent, ": "
        if (added > limit) return added;
        added += indentationBytes(child, depth + 1, limit - added);
        if (added > limit) return added;
    }
    return added;
}

}  // namespace

ZemReplyDispatcher& ZemReplyDispatcher::sharedInstance() {
    static ZemReplyDispatcher* instance = new ZemReplyDispatcher();  // lives for the whole process
    return *instance;
}

ZemReplyDispatcher::ZemReplyDispatcher(Environment env)
    : env_(std::move(env)), peerQueue_(dispatch::WorkQueue::create("ravaviza_reply_peers")) {}

dispatch::WallTime ZemReplyDispatcher::now() const {
    return (env_.clock ? *env_.clock : dispatch::Clock::system()).now();
}

ZemCMDManager& ZemReplyDispatcher::commands() {
    return env_.commands ? *env_.commands : ZemCMDManager::sharedInstance();
}

ZemClientFMDB& ZemReplyDispatcher::database() {
    return env_.database ? *env_.database : ZemClientFMDB::sharedInstance();
}

void ZemReplyDispatcher::post(const std::string& name, archive::Value object) {
    if (env_.post) {
        env_.post(name, std::move(object));
        return;
    }
    dispatch::WorkQueue::main()->dispatch([name, object = std::move(object)]() mutable {
        dispatch::NotificationCenter::defaultCenter().post(name, std::move(object));
    });
}

void ZemReplyDispatcher::onPeers(std::function<void(ZemIPCManager&)> call) {
    ZemIPCManager* peers = env_.peers ? env_.peers : &ZemIPCManager::sharedInstance();
    peerQueue_->dispatch([peers, call = std::move(call)] { call(*peers); });
}

void ZemReplyDispatcher::waitForPeers() {
    peerQueue_->dispatchSync([] {});
}

void ZemReplyDispatcher::handleResponse(const ZemResponse& response) {
    const auto* message = response.responseMsg();
    if (!message) return;
    if (response.streamedItemCount() > 0 && dynamic_cast<const PolicyIDGetMsgRsp*>(message)) {
        // A long policy list: its items are read one at a time from the reply bytes.
        requestPolicyContents(
            handlePolicyIdList([&response](const std::function<void(int64_t, int64_t)>& item) {
                PolicyIdItem one;
                response.forEachStreamedItem([&](const uint8_t* bytes, size_t size) {
                    if (!one.ParseFromArray(bytes, static_cast<int>(size))) return true;
                    item(one.id_p(), one.version());
                    return true;
                });
            }));
        return;
    }
    handleMessage(*message);
}

void ZemReplyDispatcher::handleMessage(const google::protobuf::Message& message) {
    if (const auto* hb = dynamic_cast<const HeartbeatMsgRsp*>(&message)) {
        if (hb->reqitemsarray_size() > 0) {
            overdueTicket(*hb);
            handleHeartbeatCmd(hb->reqitemsarray());
        }
    } else if (const auto* ext = dynamic_cast<const HeartbeatExtMsgRsp*>(&message)) {
        if (ext->reqitemsarray_size() > 0) handleHeartbeatCmd(ext->reqitemsarray());
    } else if (const auto* up = dynamic_cast<const UpdateMsgRsp*>(&message)) {
        distributeUpgradeContent(*up);
    } else if (const auto* cfg = dynamic_cast<const ConfigGetMsgRsp*>(&message)) {
        if (cfg->configitemsarray_size() > 0) handleConfigResponse(*cfg);
    } else if (const auto* ids = dynamic_cast<const PolicyIDGetMsgRsp*>(&message)) {
        if (ids->rspitemsarray_size() > 0) requestPolicyContents(handlePolicyIDs(ids->rspitemsarray()));
    } else if (const auto* contents = dynamic_cast<const PolicyContGetMsgRsp*>(&message)) {
        if (contents->rspitemsarray_size() > 0) {
            handlePolicyContents(contents->rspitemsarray());
            contentsAnswered(contents->rspitemsarray());
        }
    }
}

void ZemReplyDispatcher::overdueTicket(const HeartbeatMsgRsp& reply) {
    if (!reply.has_userticket() || reply.ticketstate() != 2) return;
    const std::string user = env_.consoleUser ? env_.consoleUser() : ITDevice::currentDevice().userName();
    if (user == "unknow") return;
    std::optional<AccountModel> account = AccountModel::currentModel();
    if (!account || account->decryptTicket() != reply.userticket() || account->loginType == 3) return;
    account->ticket_state = 2;
    if (!account->save()) log("[ZemResponseHandle] overdue ticket: the account record could not be saved");
}

void ZemReplyDispatcher::handleHeartbeatCmd(
    const google::protobuf::RepeatedPtrField<CmdStatusRspItem>& items) {
    const double current = date::timeIntervalFromCurrentDate(now());
    // The reply's new commands are claimed in memory in one step (two replies carrying the same
    // command claim it once), acted on in order, and then written with one save of the command
    // store: a crash before the acts leaves them to come again with the next heartbeat.
    std::vector<ZemCMDManager::Claim> claims;
    claims.reserve(static_cast<size_t>(items.size()));
    for (const auto& item : items) {
        ZemCMDModel model = ZemCMDModel::initWithRsp(item.cmdtype(), item.cmdseq(), item.deadline());
        if (model.deadline != 0 && current > static_cast<double>(model.deadline)) continue;
        // Types 6 and 7 pass the check but leave the stored sequence as it is.
        const bool store = model.cmd_type != 6 && model.cmd_type != 7;
        claims.push_back({std::move(model), store});
    }
    const std::vector<bool> fresh = commands().claimCmds(claims);
    ZemCMDMedier medier([this](const std::string& name) { post(name); }, [this] { distributeDebugReport(); });
    bool stored = false;
    for (size_t i = 0; i < claims.size(); ++i) {
        if (!fresh[i]) continue;
        medier.handleCmdResponse(claims[i].model);
        stored = stored || claims[i].store;
    }
    if (stored) commands().saveCmds();
}

void ZemReplyDispatcher::distributeDebugReport() {
    onPeers([](ZemIPCManager& peers) { peers.reportDebugLog(); });
}

void ZemReplyDispatcher::handleNetworkLocation(const NetworkLocationGetMsgRsp& reply) {
    ZemMachineManager& machines = env_.machines ? *env_.machines : ZemMachineManager::sharedInstance();
    ZemMachineModel model = machines.currentMachine().value_or(ZemMachineModel{});
    model.lastRequestTime = dispatch::secondsSince1970(now());
    model.netType = std::to_string(reply.netlocation());
    model.domainsOfDNS = reply.dns();
    if (!machines.saveMachineInfoToLocal(model)) log("[ZemResponseHandle] save machine info failed");
}

void ZemReplyDispatcher::downloadUpgradeApp(const std::optional<std::string>& url,
                                            DownloadCompletion completionBlock) {
    std::call_once(downloadQueueOnce_,
                   [this] { downloadQueue_ = dispatch::WorkQueue::create("ravaviza_reply_download"); });
    std::string folder = env_.downloadFolder.empty()
                             ? calix::FileManager::sharedInstance().createAppRootDirectory()
                             : env_.downloadFolder;
    downloadQueue_->dispatch([url, folder = std::move(folder), completionBlock = std::move(completionBlock)] {
        UpgradeRequest::sharedInstance().downloadUpgradeApp(url, folder, std::nullopt, completionBlock);
    });
}

std::string ZemReplyDispatcher::convertUpdateMsg(const UpdateMsgRsp& reply) {
    // The same order the user's own upgrade query hands to the upgrade app's window.
    const std::vector<uint8_t> bytes = ZemSocketManager::convertUpdateMsg(reply);
    return std::string(bytes.begin(), bytes.end());
}

void ZemReplyDispatcher::distributeUpgradeContent(const UpdateMsgRsp& reply) {
    if (reply.uptype() == 3) return;
    std::string data = convertUpdateMsg(reply);
    const int32_t type = reply.uptype();
    onPeers([data = std::move(data), type](ZemIPCManager& peers) { peers.upgradeIPC(data, type); });
}

std::vector<int64_t> ZemReplyDispatcher::handlePolicyIDs(
    const google::protobuf::RepeatedPtrField<PolicyIdItem>& items) {
    return handlePolicyIdList([&items](const std::function<void(int64_t, int64_t)>& item) {
        for (const auto& one : items) item(one.id_p(), one.version());
    });
}

std::vector<int64_t> ZemReplyDispatcher::handlePolicyIdList(
    const std::function<void(const std::function<void(int64_t, int64_t)>&)>& list) {
    core::MutexLock lock(policyMutex_);
    ZemClientFMDB::ListComparison compared = database().reconcilePolicyList(list);
    if (compared.withdrawn) {
        if (!compared.withdrawnDeleted) log("[ZemResponseHandle] withdrawn policies could not be deleted");
        if (compared.fresh.empty()) onPeers([](ZemIPCManager& peers) { peers.excutePolicy(std::nullopt); });
    }
    return std::move(compared.fresh);
}

void ZemReplyDispatcher::requestPolicyContents(std::vector<int64_t> ids) {
    core::MutexLock lock(policyMutex_);
    contentPending_ = std::move(ids);
    contentNext_ = 0;
    contentAsked_.clear();
    postNextContentBatch();
}

void ZemReplyDispatcher::postNextContentBatch() {
    const size_t end = std::min(contentPending_.size(), contentNext_ + kContentBatch);
    if (contentNext_ >= end) {
        std::vector<int64_t>().swap(contentPending_);
        contentNext_ = 0;
        return;
    }
    archive::Array batch;
    batch.reserve(end - contentNext_);
    contentAsked_.assign(contentPending_.begin() + static_cast<std::ptrdiff_t>(contentNext_),
                         contentPending_.begin() + static_cast<std::ptrdiff_t>(end));
    for (int64_t id : contentAsked_) batch.emplace_back(id);
    std::sort(contentAsked_.begin(), contentAsked_.end());
    contentNext_ = end;
    if (contentNext_ >= contentPending_.size()) {
        std::vector<int64_t>().swap(contentPending_);
        contentNext_ = 0;
    }
    post(notification::kStartGetPolicyContent, std::move(batch));
}

void ZemReplyDispatcher::contentsAnswered(const google::protobuf::RepeatedPtrField<PolicyContItem>& items) {
    core::MutexLock lock(policyMutex_);
    // A reply to an earlier round (a new list restarted the batches meanwhile) moves nothing on.
    bool current = false;
    for (const PolicyContItem& item : items) {
        if (std::binary_search(contentAsked_.begin(), contentAsked_.end(), item.id_p())) {
            current = true;
            break;
        }
    }
    if (!current) return;
    std::vector<int64_t>().swap(contentAsked_);
    postNextContentBatch();
}

std::string ZemReplyDispatcher::contentKey(const nlohmann::json& row) {
    std::string deadline = row.value("deadline", std::string());
    std::erase_if(deadline, [](char c) { return c == '-' || c == ':' || c == ' '; });
    return row.value("policy_moudle", std::string()) + deadline +
           std::to_string(row.value("policy_id", int64_t{0})) +
           std::to_string(row.value("policy_version", int64_t{0})) +
           keyText(row.value("runCycle", nlohmann::json()));
}

std::optional<ZemReplyDispatcher::PolicyRow> ZemReplyDispatcher::convertRspItemToDic(
    const PolicyContItem& item) const {
    nlohmann::json content = jsontext::parse<nlohmann::json>(item.content());
    if (!content.is_object()) return std::nullopt;
    auto text = [&content](const char* key) {
        auto it = content.find(key);
        return it != content.end() && it->is_string() ? *it : nlohmann::json("");
    };

    nlohmann::json row;
    row["policy_id"] = item.id_p();
    row["policy_version"] = item.version();
    row["policy_moudle"] = text("module");
    auto runCycle = content.find("runcycle");
    row["runCycle"] = runCycle != content.end() && (runCycle->is_number() || runCycle->is_string())
                          ? *runCycle
                          : nlohmann::json(600);
    row["deadline"] = text("deadline");
    row["md5"] = text("md5");
    row["run_state"] = 0;
    row["max_timeout"] = "300";
    // Only an object or an array is written as JSON text; anything else (absent included) gives
    // no text, and the column holds the empty text.
    auto body = content.find("content");
    std::optional<std::string> sealed;
    if (body != content.end() && (body->is_object() || body->is_array())) {
        // At most eight times the item's own size, and 64 KiB, added by the printing.
        const size_t limit = 8 * item.content().size() + 64 * 1024;
        if (indentationBytes(*body, 0, limit) > limit) return std::nullopt;
        const std::string clear = body->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        sealed = UrlEncode::aes256_encrypt(clear, contentKey(row));
    }
    row["content"] = sealed ? *sealed : std::string();

    nlohmann::json state = {{"policyId", std::to_string(item.id_p())},
                            {"policyVersion", std::to_string(item.version())},
                            {"runState", 0},
                            {"lastTimeStamp", date::currentDateString(now())}};
    return PolicyRow{std::move(row), std::move(state)};
}

void ZemReplyDispatcher::noteUnusableContentLocked(const PolicyContItem& item) {
    constexpr size_t kNotedLimit = 4096;
    if (unusableNoted_.size() >= kNotedLimit) unusableNoted_.clear();
    if (!unusableNoted_.emplace(item.id_p(), item.version()).second) return;
    log("[ZemResponseHandle] policy " + std::to_string(item.id_p()) + " version " +
        std::to_string(item.version()) +
        " has content that is not a JSON object (or nests too deep, or prints too large); skipped, a "
        "stored earlier version stays in force");
}

void ZemReplyDispatcher::handlePolicyContents(
    const google::protobuf::RepeatedPtrField<PolicyContItem>& items) {
    log("[ZemResponseHandle] start handlePolicy contencts");
    // Each row goes into the transaction as it is built; only the states stay for the peers.
    nlohmann::json states = nlohmann::json::array();
    {
        core::MutexLock lock(policyMutex_);
        const bool stored = database().writePolicies(
            [&](const ZemClientFMDB::RowSink& upsert) NO_THREAD_SAFETY_ANALYSIS {
                // Called by writePolicies on this thread, under policyMutex_.
                for (const auto& item : items) {
                    std::optional<PolicyRow> built = convertRspItemToDic(item);
                    if (!built) {
                        noteUnusableContentLocked(item);
                        continue;
                    }
                    states.push_back(std::move(built->state));
                    if (!upsert(built->row)) return;
                }
            },
            {});
        if (states.empty()) return;
        if (!stored) {
            // The policy command's sequence goes back one step, as for a policy request that got
            // no usable reply, so the next heartbeat brings the command again and the round is
            // asked for once more instead of at the next poll.
            log("[ZemResponseHandle] policy rows could not be stored; the policy command is asked for again");
            common::ZemCMDModel policyCommand;
            policyCommand.cmd_type = 5;
            commands().reverseCMDSeq(policyCommand);
            return;
        }
    }
    log("[ZemResponseHandle] analysis Policy to Marlet");
    std::string data = states.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool large = states.size() >= kTrimAfterRows;
    onPeers([states = std::move(states), data = std::move(data), large](ZemIPCManager& peers) mutable {
        peers.reportPolicyState(states);
        peers.excutePolicy(data);
        states = nullptr;
        std::string().swap(data);
        // The rows, their states and the texts sent for them were made on several threads, each
        // with an allocator arena of its own that keeps what was freed: give it back.
        if (large) ::malloc_trim(0);
    });
}

void ZemReplyDispatcher::handleConfigResponse(const ConfigGetMsgRsp& reply) {
    std::vector<ZemConfigModel> models;
    models.reserve(static_cast<size_t>(reply.configitemsarray_size()));
    for (const auto& item : reply.configitemsarray())
        models.push_back(ZemConfigModel::initWith(item.type(), item.value()));
    (env_.config ? *env_.config : ZemConfigManager::sharedInstance()).updateMemoryConfigs(models);
}

}  // namespace hollin

}  // namespace ravaviza
