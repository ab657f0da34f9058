// A mutex the thread-safety analysis knows: std::mutex underneath, taken through MutexLock, and
// waited on through CondVar (std::condition_variable underneath).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadAnnotations.h"

namespace ravaviza::core {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds the mutex from construction to destruction; unlock() and lock() let go of it for a
// stretch in between.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock held. A predicate that reads guarded members
// is a lambda marked REQUIRES(thatMutex).
class CondVar {
  public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
    template <typename Pred>
    void wait(MutexLock& lock, Pred pred) {
        cv_.wait(lock.lock_, std::move(pred));
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
        return cv_.wait_for(lock.lock_, d);
    }
    template <typename Rep, typename Period, typename Pred>
    bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
        return cv_.wait_for(lock.lock_, d, std::move(pred));
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
        return cv_.wait_until(lock.lock_, t);
    }
    template <typename Clock, typename Duration, typename Pred>
    bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
        return cv_.wait_until(lock.lock_, t, std::move(pred));
    }

  private:
    std::condition_variable cv_;
};

}  // namespace ravaviza::core
