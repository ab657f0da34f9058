// A value or the error that stopped it: what functions that can fail hand back instead of a
// bool with an out-parameter. Ignoring one is a compile error (-Werror=unused-result), so a failure
// cannot pass unseen; asking an error for its value, or a value for its error, ends the process in
// every build.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/core/Check.h"
#include "platform/core/Error.h"

namespace ravaviza::core {

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, ErrorValue>,
                  "a result cannot hold an error as its value");

  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorValue error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        RAVAVIZA_CHECK(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        RAVAVIZA_CHECK(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        RAVAVIZA_CHECK(ok());
        return std::get<0>(std::move(state_));
    }
    T valueOr(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }
    T valueOr(T fallback) && { return ok() ? std::get<0>(std::move(state_)) : std::move(fallback); }
    // The value, or nothing: for a caller to whom why it failed makes no difference.
    std::optional<T> toOptional() && {
        if (!ok()) return std::nullopt;
        return std::get<0>(std::move(state_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const ErrorValue& error() const {
        RAVAVIZA_CHECK(!ok());
        return std::get<1>(state_);
    }

  private:
    std::variant<T, ErrorValue> state_;
};

// Success with nothing to hand back, or the error.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(ErrorValue error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const ErrorValue& error() const {
        RAVAVIZA_CHECK(!ok());
        return error_;
    }

  private:
    ErrorValue error_;
    bool failed_ = false;
};

}  // namespace ravaviza::core
