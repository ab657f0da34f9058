#include "HttpSession.h"

#include "TlsTrust.h"
#include "ui/session/transfer/Transfer.h"

namespace ravaviza::hux {

HttpSession::HttpSession(std::shared_ptr<dispatch::WorkQueue> queue,
                         std::shared_ptr<dispatch::WorkQueue> completionQueue)
    : queue_(std::move(queue)), completionQueue_(std::move(completionQueue)) {}

void HttpSession::send(HttpRequest request, std::function<void(HttpReply)> completion) {
    queue_->dispatch([request = std::move(request), completion = std::move(completion),
                      target = completionQueue_]() mutable {
        auto reply = std::make_shared<HttpReply>(perform(request));
        target->dispatch([completion = std::move(completion), reply] { completion(std::move(*reply)); });
    });
}

std::optional<core::ErrorValue> HttpSession::transferError(const transfer::Reply& reply,
                                                           const std::string& tooLargeText) {
    switch (reply.failure) {
        case transfer::Failure::None:
            return std::nullopt;
        case transfer::Failure::TooLarge:
            return core::ErrorValue{"NSURLErrorDomain", kErrorTooLarge, tooLargeText};
        case transfer::Failure::TimedOut:
            return core::ErrorValue{"NSURLErrorDomain", kErrorTimedOut, reply.errorText};
        case transfer::Failure::CannotConnect:
            return core::ErrorValue{"NSURLErrorDomain", kErrorCannotConnect, reply.errorText};
        case transfer::Failure::Other:
            break;
    }
    return core::ErrorValue{"NSURLErrorDomain", kErrorOther, reply.errorText};
}

HttpReply HttpSession::perform(const HttpRequest& request) {
    HttpReply reply;
    const transfer::Functions* network = transfer::module();
    if (!network) {
        reply.error = core::ErrorValue{"NSURLErrorDomain", kErrorOther, transfer::loadError()};
        return reply;
    }
    transfer::Request out;
    out.post = request.method == "POST";
    out.url = request.url;
    out.body = request.body;
    out.headers.push_back("Accept: application/json");
    out.headers.insert(out.headers.end(), request.headers.begin(), request.headers.end());
    // An empty Content-Type line stops libcurl from adding its form type to a raw body.
    if (out.post && request.headers.empty()) out.headers.push_back("Content-Type:");
    out.timeoutMs = static_cast<long>(request.timeout.count());
    out.maxBytes = kMaxReplyBytes;
    TlsTrust::current().apply(out);

    transfer::Reply in = network->perform(out);
    if (auto error = transferError(in, "the reply is larger than the client accepts")) {
        reply.error = std::move(error);
    } else if (in.status < 200 || in.status > 299) {
        reply.error = core::ErrorValue{"HTTPStatus", in.status, ""};
    } else if (in.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        reply.json = Json();
    } else {
        Json parsed = Json::parse(in.body, nullptr, false);
        if (parsed.is_discarded()) {
            reply.error = core::ErrorValue{"NSCocoaErrorDomain", kErrorNotJson, core::kNotJsonText};
        } else {
            reply.json = std::move(parsed);
        }
    }
    return reply;
}

}  // namespace ravaviza::hux
