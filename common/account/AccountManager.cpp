#include "AccountManager.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/logger/LogSink.h"
#include "common/server/ZemServerConfig.h"

namespace ravaviza::common {

namespace {

bool jsonReply(const std::string& body, const char* contentType) {
    if (std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); })) return true;
    std::string type = contentType ? contentType : "";
    type = type.substr(0, type.find(';'));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    if (type != "application/json" && type != "text/json" && type != "text/javascript") return false;
    return nlohmann::json::accept(body);
}

std::string pingUrl(const std::optional<std::string>& host, uint64_t port) {
    return "http://" + host.value_or("") + ":" + std::to_string(port) + "/zem/ping";
}

}  // namespace

bool AccountManager::pingReplyAccepted(long status, const char* contentType, const std::string& body) {
    return status >= 200 && status <= 299 && jsonReply(body, contentType);
}

AccountManager& AccountManager::shareManager() {
    static AccountManager* manager = new AccountManager();
    return *manager;
}

void AccountManager::NetWorkType(ZemServerConfig& config, const PingFunction& ping,
                                 const std::function<void(int64_t)>& completion) {
    config.readServerConfig();
    std::optional<std::string> intranetUrl, extranetUrl;
    if (config.domain_server() && config.domain_port() != 0) {
        intranetUrl = pingUrl(config.intranet_server(), config.intranet_port());
        extranetUrl = pingUrl(config.extranet_server(), config.extranet_port());
    }
    // A server that answers ends its wait; a failed request (refused, no URL) does not, so a
    // machine that reaches neither server reports 2 after both waits.
    const auto answers = [&ping](const std::optional<std::string>& url) {
        const auto waitEnds = std::chrono::steady_clock::now() + kProbeWait;
        if (url && ping(*url, kRequestTimeout)) return true;
        std::this_thread::sleep_until(waitEnds);
        return false;
    };
    const bool intranet = answers(intranetUrl);
    const bool extranet = !intranet && answers(extranetUrl);

    auto& log = processLog();
    int64_t type = 2;
    if (extranet) {
        log.writeLog("[AccountManager] RavAviza networktpye is Extranet URL:" + *extranetUrl);
        type = 1;
    } else if (intranet) {
        log.writeLog("[AccountManager] RavAviza networktpye is Intranet URL:" + *intranetUrl);
        type = 0;
    } else {
        log.writeLog("[AccountManager] RavAviza networktpye is no network");
    }
    if (completion) completion(type);
}

}  // namespace ravaviza::common
