// The session services' network transfers (HTTP and HTTPS through libcurl with the TLS trust rule
// applied, URL escaping) and QR encoding. They live in a module of the app bundle that is loaded on
// first use, so libcurl, libssl and libqrencode are mapped only once a screen or service needs
// them, not while the first window starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravaviza::hux::transfer {

// The module's file, found through the run path of the program that loads it (the bundle's
// Frameworks folder).
inline constexpr const char* kModuleFileName = "libHuxTransfer.so";
// Its one exported symbol: a function returning the Functions table.
inline constexpr const char* kEntrySymbol = "ravaviza_hux_transfer_functions";
// Raised whenever Request, Reply, QRCode or Functions change.
inline constexpr int kInterfaceVersion = 1;

// How the server's certificate is treated.
enum class Tls {
    LibraryDefault,  // libcurl's own settings
    Verify,          // chain and host name against the system store, plus caFile when given
    Unverified,      // neither is checked
};

enum class Failure { None, TimedOut, CannotConnect, TooLarge, Other };

struct Request {
    bool post = false;  // GET otherwise
    std::string url;
    std::string body;                  // the POST body, sent as it is
    std::vector<std::string> headers;  // header lines, in order
    long timeoutMs = 0;
    long connectTimeoutMs = 0;  // 0: libcurl's own
    bool noProxy = false;       // no proxy for any host
    size_t maxBytes = 0;        // a longer reply body ends the transfer with TooLarge
    Tls tls = Tls::LibraryDefault;
    std::string caFile;                   // with Verify: PEM certificates trusted beside the system's
    std::vector<uint8_t> clientIdentity;  // PKCS#12 offered to a server that asks, when not empty
    std::string identityPassphrase;
};

struct Reply {
    Failure failure = Failure::None;
    std::string errorText;  // libcurl's description of a failure other than TooLarge
    long status = 0;        // the HTTP status, 0 when none came
    std::string contentType;
    std::string body;
};

// A QR symbol: width × width modules, row by row, 1 for a dark module.
struct QRCode {
    int width = 0;
    std::vector<uint8_t> modules;
};

struct Functions {
    int version;
    // Runs one transfer on the calling thread.
    Reply (*perform)(const Request& request);
    // The text with every byte but ASCII letters, digits and "-._~" percent-encoded.
    std::string (*escape)(const std::string& text);
    // The text in 8-bit mode at error-correction level M; nothing when it does not encode.
    std::optional<QRCode> (*encodeQR)(const std::string& text);
};

// The loaded module's functions, loading it on the first call. Null when it cannot be loaded or is
// of another interface version; the first such call logs why ("network module ... could not be
// loaded: ..."), and every later one answers null again without retrying.
const Functions* module();

// The message of the failed load, empty while none failed.
std::string loadError();

// Loads the module from another file name on the next first use (tests: a missing module).
void resetForTesting(const std::string& fileName);

}  // namespace ravaviza::hux::transfer
