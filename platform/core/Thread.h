// Threads of our own: each is started through startThread() and named after what it does, so
// /proc/<pid>/task/*/comm, ps -L and a debugger tell them apart (a thread otherwise inherits its
// creator's name).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ravaviza::core {

// The kernel keeps 15 bytes of a thread's name.
inline constexpr std::size_t kThreadNameMax = 15;

// `label` cut to `max` bytes: leading parts (separated by ".", "_" or "-") go first
// ("com.velmora.http.parse" → "http.parse"), a later part may keep its head
// ("com.velmora.ravaviza.heartbeat.protect" → "heartbe.protect"), and a last part still too long
// keeps its end.
std::string shortThreadName(std::string_view label, std::size_t max = kThreadNameMax);

// Names the calling thread (shortThreadName of `name`).
void nameThisThread(std::string_view name);

// Starts a thread that names itself `name` and then runs fn. Throws std::system_error as
// std::thread does when no thread can be made.
template <typename Fn>
std::thread startThread(std::string name, Fn&& fn) {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
        nameThisThread(name);
        std::invoke(std::move(fn));
    });
}

}  // namespace ravaviza::core
