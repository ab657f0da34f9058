#include "TovikNetwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cipher/Pkcs12Identity.h"
#include "common/logger/LogSink.h"
#include "common/logger/LogWriter.h"
#include "common/server/ZemServerConfig.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "ui/session/login/BodyCodec.h"
#include "ui/session/login/TlsTrust.h"
#include "ui/session/transfer/Transfer.h"

namespace ravaviza {

using common::processLog;
using common::ZemServerConfig;

namespace hux {

namespace {

using namespace std::chrono_literals;

constexpr common::LogWriter log{common::processLog};

std::string describe(const core::ErrorValue& error) {
    return error.domain + " " + std::to_string(error.code) + " " + error.failureReason;
}

// A root-owned bundle file that others cannot write, read whole up to limit.
std::optional<Bytes> readBundleFile(const std::string& path, size_t limit) {
    const fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    Bytes bytes;
    bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && static_cast<size_t>(st.st_size) <= limit;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    if (!ok) return std::nullopt;
    return bytes;
}

// The certificate request on the calling thread: the body as given, no header of its own, the
// bundle identity offered when the server asks for a client certificate.
std::pair<std::optional<Bytes>, Error> postRaw(const std::string& url, const std::string& body) {
    const transfer::Functions* network = transfer::module();
    if (!network)
        return {std::nullopt,
                core::ErrorValue{"NSURLErrorDomain", HttpSession::kErrorOther, transfer::loadError()}};
    transfer::Request request;
    request.post = true;
    request.url = url;
    request.body = body;
    request.headers = {"Content-Type:"};
    request.timeoutMs = 60'000L;
    request.maxBytes = TovikNetwork::kMaxReplyBytes;
    // Without a usable identity the handshake goes on without one (the server decides).
    if (auto identity = TovikNetwork::bundleClientIdentity()) {
        request.clientIdentity = std::move(*identity);
        request.identityPassphrase = TovikNetwork::kClientIdentityPassphrase;
    }
    TlsTrust::current().apply(request);
    transfer::Reply reply = network->perform(request);

    if (auto error = HttpSession::transferError(reply, "the reply is too large"))
        return {std::nullopt, error};
    if (reply.status < 200 || reply.status > 299)
        return {std::nullopt, core::ErrorValue{"HTTPStatus", reply.status, ""}};
    return {Bytes(reply.body.begin(), reply.body.end()), std::nullopt};
}

}  // namespace

TovikNetwork& TovikNetwork::sharedInstance() {
    static TovikNetwork* network = new TovikNetwork;
    return *network;
}

HttpSession& TovikNetwork::httpSessionMgr() {
    core::MutexLock lock(mutex_);
    if (!json_) json_ = std::make_unique<HttpSession>(dispatch::WorkQueue::create("com.velmora.tovik.json"));
    return *json_;
}

std::shared_ptr<dispatch::WorkQueue> TovikNetwork::httpsSessionMgr() {
    core::MutexLock lock(mutex_);
    if (!parse_)
        parse_ = dispatch::WorkQueue::create("com.velmora.https.parse", dispatch::QueueAttr::Concurrent);
    return parse_;
}

void TovikNetwork::requestGeneralConfig(Completion complete) {
    auto& config = ZemServerConfig::sharedInstance();
    config.readServerConfig();
    std::string url;
    if (config.domain_server() && config.domain_port() != 0) {
        url = "http://" + AcountIP_Config(config).value_or(ZemServerConfig::kMissingHost) + ":" +
              std::to_string(AcountIP_Port(config)) + "/api/public/client/start_config";
    }
    if (url.empty()) {
        // A request without an address fails.
        core::ErrorValue error{"NSURLErrorDomain", -1002, "unsupported URL"};
        log("Get Config faild with error:" + describe(error));
        return complete(std::nullopt, error);
    }
    httpSessionMgr().send({"GET", url, "", {}, 20s}, [complete = std::move(complete)](HttpReply reply) {
        if (reply.error) {
            log("Get Config faild with error:" + describe(*reply.error));
            return complete(std::nullopt, std::move(reply.error));
        }
        complete(std::move(reply.json), std::nullopt);
    });
}

void TovikNetwork::getTovikCerWithInfo(const Json& info, const std::string& url,
                                       std::function<void(std::optional<Bytes>, Error)> complete) {
    Json shown = info;
    if (shown.is_object() && shown.contains("ticket")) shown["ticket"] = "<hidden>";
    log("request Tovik Cer with params:" + shown.dump() + " url:" + url);
    auto body = ClientBody::encryptResquestParams(info);
    auto queue = httpsSessionMgr();
    if (!body) {
        return queue->dispatch([complete = std::move(complete)] {
            complete(std::nullopt,
                     core::ErrorValue{"NSCocoaErrorDomain", 3840, "the request could not be encoded"});
        });
    }
    queue->dispatch(
        [url = url + "/api/tovik/ca/getcert", body = std::move(*body), complete = std::move(complete)] {
            auto [reply, error] = postRaw(url, body);
            complete(std::move(reply), std::move(error));
        });
}

void TovikNetwork::verifyCerWithSerialNumber(const std::string& serialNumber, const std::string& url,
                                             Completion complete) {
    const transfer::Functions* network = transfer::module();
    const std::string query = network ? network->escape(serialNumber) : "";
    httpSessionMgr().send({"GET", url + "/api/tovik/ca/checkstatus?serial=" + query, "", {}, 20s},
                          [complete = std::move(complete)](HttpReply reply) {
                              if (reply.error) {
                                  log("Get VerifyCer response faild with error:" + describe(*reply.error));
                                  return complete(std::nullopt, std::move(reply.error));
                              }
                              complete(std::move(reply.json), std::nullopt);
                          });
}

bool TovikNetwork::extractIdentity(std::span<const uint8_t> p12, const std::string& password) {
    auto identity = cipher::importPkcs12(p12, password);
    if (!identity) log("Failedwith error code " + std::to_string(identity.error().code));
    return static_cast<bool>(identity);
}

std::optional<Bytes> TovikNetwork::bundleClientIdentity() {
    auto bytes = readBundleFile(paths::uiAppResources() + "/client.p12", kMaxIdentityBytes);
    if (!bytes || !extractIdentity(*bytes, kClientIdentityPassphrase)) return std::nullopt;
    return bytes;
}

}  // namespace hux

}  // namespace ravaviza
