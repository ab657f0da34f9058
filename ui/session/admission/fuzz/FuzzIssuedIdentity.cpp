// Feeds arbitrary PKCS#12 data to the admission client as it takes the identity from the
// certificate reply of "/api/tovik/ca/getcert": the Base64 "cert" and the "pwd" mapped from the
// reply's "data", then the import that decides whether the identity goes into the profile. The
// reply is at most 4 MiB, so the identity at most 3 MiB.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/logger/LogSink.h"
#include "framework/encoding/Base64.h"
#include "ui/session/admission/TovikCerInfo.h"
#include "ui/session/admission/TovikNetwork.h"

namespace ravaviza {

namespace {

class QuietLog : public common::LogSink {
  public:
    void writeLog(const std::string&, unsigned long) override {}
    void flush() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietLog quiet;
    static const bool set = (common::setProcessLog(quiet), true);
    (void)set;
    if (size > hux::TovikNetwork::kMaxReplyBytes / 4 * 3) return 0;
    const std::span<const uint8_t> p12(data, size);
    const hux::Json reply = {{"ret", 0},
                             {"data", {{"cert", Base64::base64EncodedString(p12)}, {"pwd", "804517"}}}};
    const hux::TovikCerInfo info = hux::TovikCerInfo::fromJson(reply);
    if (!info.data || !info.data->pwd) __builtin_trap();
    // Base64 of nothing decodes to nothing; anything else comes back as it was sent.
    if (size > 0 && info.data->p12 != std::vector<uint8_t>(data, data + size)) __builtin_trap();
    (void)hux::TovikNetwork::extractIdentity(info.data->p12, *info.data->pwd);
    return 0;
}

}  // namespace ravaviza
