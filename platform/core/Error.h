// An error as a value: the domain, the numeric code and the failure reason text. The domain says
// what the code means: an errno value (kErrnoDomain), a component's own error kind, or nothing
// (code -1) where the text is all there is.
#pragma once

#include <cstring>
#include <string>

namespace ravaviza::core {

struct ErrorValue {
    std::string domain;
    long code = 0;
    std::string failureReason;

    friend bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

inline constexpr const char* kErrnoDomain = "errno";

// The text for data that does not parse as JSON, as the HTTP replies of the sign-in and the
// report services give it.
inline constexpr const char* kNotJsonText =
    "The data couldn't be read because it isn't in the correct format.";

// A system call's failure: its errno value, and the text (the errno's own when none is given).
inline ErrorValue errnoError(int errnum, std::string text = {}) {
    if (text.empty()) text = std::strerror(errnum);
    return ErrorValue{kErrnoDomain, errnum, std::move(text)};
}

// The same failure with its text told in a wider context: prefix + text.
inline ErrorValue prefixError(const std::string& prefix, const ErrorValue& error) {
    return ErrorValue{error.domain, error.code, prefix + error.failureReason};
}

// A failure that only has its text.
inline ErrorValue textError(std::string text) {
    return ErrorValue{"", -1, std::move(text)};
}

}  // namespace ravaviza::core
