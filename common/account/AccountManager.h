// The network-type probe: does the intranet server, else the extranet server, answer
// "/zem/ping"? 0 intranet, 1 extranet, 2 neither. The answer picks the server list the
// rotation walks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ravaviza::common {

class CurlHandlePool;
class ZemServerConfig;

class AccountManager {
  public:
    // Each request gives up after kRequestTimeout, well inside the kProbeWait allowed per server.
    // A failed request does not end its server's wait, so a probe that reaches neither server
    // blocks its caller for both waits.
    static constexpr std::chrono::milliseconds kRequestTimeout{2'000};
    static constexpr std::chrono::milliseconds kProbeWait{3'000};

    static AccountManager& shareManager();

    // Largest ping reply read; a longer one fails the ping.
    static constexpr size_t kPingMaxReplyBytes = size_t{1} << 20;
    // One GET of a ping URL within the timeout: true when pingReplyAccepted holds for its answer.
    using PingFunction = std::function<bool(const std::string& url, std::chrono::milliseconds timeout)>;

    // Runs the probe on the calling thread against the process's server configuration and hands
    // the type to completion; without a ping function, pingSucceeds pings (AccountPing.cpp, the
    // common_account library).
    void NetWorkType(const std::function<void(int64_t)>& completion);
    void NetWorkType(ZemServerConfig& config, const std::function<void(int64_t)>& completion);
    void NetWorkType(ZemServerConfig& config, const PingFunction& ping,
                     const std::function<void(int64_t)>& completion);

    // The probe's HTTP session (AccountPing.cpp): its handles, made on first use and kept, so a
    // probe reuses the connection the previous one left open.
    static CurlHandlePool& createAFHTTPSessionMgr();
    // The ping over libcurl.
    static bool pingSucceeds(const std::string& url, std::chrono::milliseconds timeout);
    // A 2xx answer whose body is empty or JSON (with a JSON content type).
    static bool pingReplyAccepted(long status, const char* contentType, const std::string& body);

  private:
    AccountManager() = default;
};

}  // namespace ravaviza::common
