// A value behind its own lock, for a property that is read and replaced from several threads:
// each read returns a copy and each write replaces the value whole.
#pragma once

#include <mutex>
#include <utility>

#include "platform/core/Mutex.h"

namespace ravaviza::core {

template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        core::MutexLock lock(mutex_);
        return value_;
    }
    void set(T value) {
        core::MutexLock lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable core::Mutex mutex_;
    T value_ GUARDED_BY(mutex_){};
};

}  // namespace ravaviza::core
