#include "ZemBusCore.h"

#include "common/logger/LogWriter.h"
#include "common/server/ZemServerConfig.h"
#include "proto/ZemLogText.h"
#include "proto/ZemUrlEncode.h"
#include "report/ZemDebugLogRequest.h"

namespace ravaviza {

using common::processLog;
using common::ZemServerConfig;
using hollin::ZemHttpReply;
using hollin::ZemHttpRequest;
using hollin::ZemHttpSession;
using zem::ZemRequest;
using zem::ZemResponse;
using zem::ZemUrlEncode;

namespace bus {

std::optional<std::string> headerLine(std::string_view name, std::string_view value) {
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return std::nullopt;
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    // libcurl removes a header given as "Name:" with nothing after it; "Name;" sends it empty.
    if (value.empty()) return std::string(name) + ";";
    return std::string(name) + ": " + std::string(value);
}

}  // namespace bus

namespace {

constexpr common::LogWriter logLine{common::processLog};

}  // namespace

ZemBusCore::ZemBusCore(ZemServerConfig* config, std::optional<bus::HeadFacts> facts)
    : config_(config), facts_(std::move(facts)) {
    this->config().readServerConfig();
    // Transfers of the service's requests run on a small concurrent queue of their own, so a slow
    // server never holds the caller's thread.
    session_ = std::make_shared<ZemHttpSession>(
        dispatch::WorkQueue::create("com.velmora.Tamber.session", dispatch::QueueAttr::Concurrent));
}

ZemServerConfig& ZemBusCore::config() const {
    return config_ ? *config_ : ZemServerConfig::sharedInstance();
}

std::unique_ptr<ZemRequest> ZemBusCore::getRequestWithType(int32_t type) const {
    if (type == bus::kDebugLogAction)
        return std::make_unique<ZemDebugLogRequest>(facts_ ? *facts_ : bus::HeadFacts::ofThisDevice());
    if (type != bus::kPolicyStateAction) return nullptr;
    return std::make_unique<ZemPoliceStatusRequest>(facts_ ? *facts_ : bus::HeadFacts::ofThisDevice());
}

std::unique_ptr<ZemResponse> ZemBusCore::getResponseWithType(int32_t type, std::vector<uint8_t> data) {
    if (type == bus::kDebugLogAction) return std::make_unique<ZemDebugLogResponse>(std::move(data));
    if (type != bus::kPolicyStateAction) return nullptr;
    return std::make_unique<ZemPoliceStatusResponse>(std::move(data));
}

std::vector<std::string> ZemBusCore::requestHeaders(size_t bodyLength) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"Urlencode", "1"},
                                      {"Content-Length", std::to_string(bodyLength)},
                                      {"Content-Type", "application/x-www-form-urlencoded"}})
        if (auto line = bus::headerLine(name, value)) lines.push_back(*line);
    return lines;
}

void ZemBusCore::sendPoliceStateRequest(archive::Dictionary userInfo, Completion complete) {
    post(bus::kPolicyStateAction, "/yj/policystat", "send police state failed", std::move(userInfo),
         std::move(complete));
}

void ZemBusCore::post(int32_t type, const std::string& path, const std::string& failed,
                      archive::Dictionary userInfo, Completion complete) {
    auto request = getRequestWithType(type);
    request->setUserInfo(std::move(userInfo));
    request->generateMsgHead();
    request->generateMsgBody();
    if (!request->buildData()) {
        logLine(failed + ", request could not be built");
        complete(false, nullptr, "");
        return;
    }

    // Read again: the configuration may have been changed by the daemon meanwhile.
    config().readServerConfig();
    const auto server = config().historyRecord_server();
    if (!server || server->empty() || *server == ZemServerConfig::kMissingHost) {
        logLine(failed + ", because server config is null");
        // The debug-log request ends here without its completion; the caller sees the
        // completion dropped uncalled (a broken promise), so it does not wait.
        if (type != bus::kDebugLogAction) complete(false, nullptr, "upload server is null");
        return;
    }
    if (config().historyRecord_port() == 0) config().setHistoryRecord_port(80);
    const uint64_t port = config().historyRecord_port();

    const std::string body = ZemUrlEncode::urlencodWithData(request->data());
    ZemHttpRequest http;
    http.url = "http://" + *server + ":" + std::to_string(port) + path;
    http.body.assign(body.begin(), body.end());
    http.headers = requestHeaders(http.body.size());
    http.timeout = kTimeout;
    http.direct = true;  // these requests go to the server without a proxy
    std::string url = http.url;
    session_->post(std::move(http), [type, failed, url = std::move(url),
                                     complete = std::move(complete)](ZemHttpReply reply) {
        // A status outside 200-299 is an answer, not a transport error (the session reports it as
        // "HTTP status N"); a transport error leaves no body.
        const bool answered = reply.status != 0;
        const std::string transportError =
            reply.error == "HTTP status " + std::to_string(reply.status) ? std::string() : reply.error;
        if (type == bus::kDebugLogAction && (reply.status != 200 || reply.body.empty())) {
            // The reply is read only with status 200 and a body.
            const std::string response =
                answered ? "{ URL: " + url + " } { Status Code: " + std::to_string(reply.status) + " }"
                         : std::string("(null)");
            logLine("get DebugLog info is failed  " + response + "   " +
                    (transportError.empty() ? "(null)" : transportError));
            complete(false, nullptr, "");
            return;
        }
        // The policy-state reply is read whatever its status, as long as data came back.
        if (reply.body.empty() || !transportError.empty()) {
            logLine(failed + " " + (transportError.empty() ? std::string("(null)") : transportError));
            complete(false, nullptr, "");
            return;
        }
        parseResponseData(reply.body, type, complete);
    });
}

void ZemBusCore::parseResponseData(const std::vector<uint8_t>& data, int32_t type,
                                   const Completion& complete) {
    const std::string prefix = "\ntype: " + std::to_string(type) + " | ";
    if (data.empty()) {
        logLine(prefix + "urlencode data failed");
        complete(false, nullptr, "");
        return;
    }
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto reply = getResponseWithType(type, ZemUrlEncode::urldecode(text, nullptr));
    if (!reply) {
        complete(false, nullptr, "");
        return;
    }
    if (reply->parseData()) {
        logLine(prefix + "parse reponse successfully. " + ZemLogText::describe(reply->responseMsg()));
        complete(true, reply->sharedResponseMsg(), "");
        return;
    }
    const Head* head = reply->msgHead();
    const RspMsgBody* body = reply->msgRspBody();
    if (head && head->action() == 0 && (!body || body->ByteSizeLong() == 0)) {
        logLine(prefix + "response parse finished. but data is null");
    } else {
        logLine(prefix + "response parse failed. errCode: " + ZemLogText::describe(head) + " ");
    }
    complete(false, nullptr, "");
}

}  // namespace ravaviza
