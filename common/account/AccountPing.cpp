// The probe's ping over libcurl, for the programs that link libcurl anyway (the daemon). The UI app
// pings through its network module instead, so this file stays out of it.
#include <curl/curl.h>

#include <mutex>

#include "AccountManager.h"
#include "common/http/CurlHandlePool.h"
#include "common/server/ZemServerConfig.h"
#include "platform/core/NoDestructor.h"

namespace ravaviza::common {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* userp) {
    auto* body = static_cast<std::string*>(userp);
    size_t n = size * count;
    if (body->size() + n > AccountManager::kPingMaxReplyBytes) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

}  // namespace

// The probe's handles, kept between probes as one session keeps its connections: a probe every
// 20 s reuses the open connection to the intranet or extranet server where the server keeps it,
// instead of opening one or two each time. Probes run one at a time; one started meanwhile on
// another thread gets a handle of its own.
CurlHandlePool& AccountManager::createAFHTTPSessionMgr() {
    static core::NoDestructor<CurlHandlePool> handles(2);
    return *handles;
}

bool AccountManager::pingSucceeds(const std::string& url, std::chrono::milliseconds timeout) {
    initCurlOnce();
    CURL* curl = createAFHTTPSessionMgr().take();
    if (!curl) return false;
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    bool ok = false;
    if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        char* contentType = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
        ok = pingReplyAccepted(status, contentType, body);
    }
    curl_slist_free_all(headers);
    createAFHTTPSessionMgr().give(curl);
    return ok;
}

void AccountManager::NetWorkType(const std::function<void(int64_t)>& completion) {
    NetWorkType(ZemServerConfig::sharedInstance(), completion);
}

void AccountManager::NetWorkType(ZemServerConfig& config, const std::function<void(int64_t)>& completion) {
    NetWorkType(config, pingSucceeds, completion);
}

}  // namespace ravaviza::common
