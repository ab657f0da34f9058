// The process's one event thread: an Asio context that waits for every timer deadline no queue
// thread keeps, every descriptor a ReadSource watches and every stop signal, and hands each
// event to the queue that serves it. Nothing else runs there. Internal to the dispatch module:
// only its sources include Asio.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include "Internal.h"
#include "platform/core/Thread.h"

namespace ravaviza::dispatch::detail {

inline constexpr const char* kEventThreadName = "dispatch.events";

class EventThread {
  public:
    static EventThread& instance() {
        // Never destroyed: timers and watches may still be armed while static objects are torn
        // down at exit.
        static auto* thread = new EventThread;
        return *thread;
    }

    asio::io_context& context() { return ioc_; }

    // True on the event thread itself.
    bool isCurrent() const { return std::this_thread::get_id() == id_; }

    // Runs fn on the event thread (started on first use); every Asio object is touched only there.
    template <typename Fn>
    void post(Fn&& fn) {
        std::call_once(started_, [this] {
            thread_ = core::startThread(eventThreadName(), [this] {
                id_ = std::this_thread::get_id();
                for (;;) {
                    try {
                        ioc_.run();
                        return;
                    } catch (const std::exception& e) {
                        reportFault(eventThreadName(), e.what());
                    }
                }
            });
        });
        asio::post(ioc_, std::forward<Fn>(fn));
    }

  private:
    EventThread() : guard_(asio::make_work_guard(ioc_)) {
        // A timer makes the context's reactor now, with the descriptors it holds for its life
        // (epoll, its wake-up eventfd, a timerfd). Made lazily by the first watch on the event
        // thread, they could fail there once the process had run out of descriptors, ending it
        // (see prepareEventThread()).
        asio::steady_timer reactor(ioc_);
    }
    asio::io_context ioc_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::once_flag started_;
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
};

}  // namespace ravaviza::dispatch::detail
