// The module behind Transfer.h: libcurl transfers, the organisation CA added to OpenSSL's store and
// libqrencode. It holds no state of the app's own (no logger, no paths): the app decides and logs,
// the module only carries out.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <qrencode.h>

#include <mutex>

#include "Transfer.h"

namespace ravaviza::hux::transfer {

namespace {

struct Sink {
    std::string body;
    size_t maxBytes = 0;
    bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    const size_t n = size * count;
    if (sink->body.size() + n > sink->maxBytes) {
        sink->tooLarge = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

// Adds the organisation's certificates to the store libcurl has already filled from the system's
// trust store, so both are trusted (CURLOPT_CAINFO would replace the system store instead).
CURLcode addOrganizationCA(CURL*, void* sslctx, void* userdata) {
    const auto* path = static_cast<const std::string*>(userdata);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_file(path->c_str(), "r");
    if (!bio) return CURLE_OK;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return CURLE_OK;
}

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Reply perform(const Request& request) {
    initOnce();
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.failure = Failure::Other;
        reply.errorText = "the HTTP client could not start";
        return reply;
    }
    Sink sink;
    sink.maxBytes = request.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    if (request.connectTimeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    if (request.noProxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (!request.clientIdentity.empty()) {
        curl_blob blob{const_cast<uint8_t*>(request.clientIdentity.data()), request.clientIdentity.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &blob);
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "P12");
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, request.identityPassphrase.c_str());
    }
    if (request.tls == Tls::Unverified) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (request.tls == Tls::Verify) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.caFile.empty()) {
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addOrganizationCA);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&request.caFile));
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    if (contentType) reply.contentType = contentType;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (sink.tooLarge) {
        reply.failure = Failure::TooLarge;
    } else if (code != CURLE_OK) {
        reply.failure = Failure::Other;
        if (code == CURLE_OPERATION_TIMEDOUT) reply.failure = Failure::TimedOut;
        if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
            reply.failure = Failure::CannotConnect;
        reply.errorText = *errorText ? errorText : curl_easy_strerror(code);
    }
    reply.body = std::move(sink.body);
    return reply;
}

std::string escape(const std::string& text) {
    initOnce();
    CURL* curl = curl_easy_init();
    char* escaped = curl ? curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size())) : nullptr;
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    if (curl) curl_easy_cleanup(curl);
    return out;
}

std::optional<QRCode> encodeQR(const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return std::nullopt;
    QRCode out;
    out.width = code->width;
    const size_t count = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
    out.modules.resize(count);
    for (size_t i = 0; i < count; ++i) out.modules[i] = code->data[i] & 1;
    QRcode_free(code);
    return out;
}

const Functions kFunctions{kInterfaceVersion, perform, escape, encodeQR};

}  // namespace

}  // namespace ravaviza::hux::transfer

extern "C" __attribute__((visibility("default"))) const ravaviza::hux::transfer::Functions*
ravaviza_hux_transfer_functions() {
    return &ravaviza::hux::transfer::kFunctions;
}
