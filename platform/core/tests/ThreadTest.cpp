// Thread names: how a label is cut to the kernel's 15 bytes, and that a started thread carries
// its own name rather than its creator's.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "platform/core/Thread.h"

namespace ravaviza::core {
namespace {

TEST(platform_core_Thread, LongLabelsKeepTheirMostTellingParts) {
    struct Case {
        const char* label;
        const char* name;
    } cases[] = {
        {"dispatch.timers", "dispatch.timers"},                        // fits
        {"com.velmora.http.parse", "http.parse"},                      // leading parts go
        {"com.velmora.gcdsocket", "gcdsocket"},                        // the maker's parts go whole
        {"com.velmora.remote.gcdsocket", "remot.gcdsocket"},           // ...a later one keeps its head
        {"com.velmora.ravaviza.client.config.proxy", "config.proxy"},  // unless too little of it fits
        {"RavAviza_report_live_connection", "live_connection"},        // "_" separates too
        {"ravaviza-qzn-bus-ipc", "qzn-bus-ipc"},                       // and "-"
        {"abcdefghijklmnopqrstuvwxyz", "lmnopqrstuvwxyz"},             // one part keeps its end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortThreadName(c.label), c.name) << c.label;
        EXPECT_LE(shortThreadName(c.label).size(), kThreadNameMax);
    }
}

TEST(platform_core_Thread, StartedThreadHasItsOwnName) {
    ::pthread_setname_np(::pthread_self(), "creator");
    std::string seen;
    std::thread t = startThread("com.velmora.remote.gcdsocket", [&] {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen = name;
    });
    t.join();
    EXPECT_EQ(seen, "remot.gcdsocket");
}

}  // namespace
}  // namespace ravaviza::core
