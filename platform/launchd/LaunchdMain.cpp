// launchd [--throttle SECONDS] [--exit-timeout SECONDS] [--no-boot-jobs]
// The job supervisor. RAVAVIZA_LAUNCHD_THROTTLE and RAVAVIZA_LAUNCHD_EXIT_TIMEOUT set the same
// values as the options (the options win). The throttle is the default of jobs whose file gives
// no ThrottleInterval.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Service.h"
#include "platform/tools/ToolMain.h"

namespace ravaviza {

namespace {

// A span given in seconds (fractions allowed), from 0 up to max.
std::optional<std::chrono::duration<double>> seconds(const char* text, std::chrono::seconds max) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || !(v >= 0.0) || v > static_cast<double>(max.count())) return std::nullopt;
    return std::chrono::duration<double>(v);
}

constexpr const char* kUsage =
    "usage: launchd [--throttle SECONDS] [--exit-timeout SECONDS] [--no-boot-jobs]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 64;
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (auto answered = tooling::answerHelpOrVersion(argc, argv, "launchd", kUsage)) return *answered;
    // Bounds that keep launchctl's reply deadlines meaningful.
    constexpr std::chrono::seconds kMaxThrottle{3600};
    constexpr std::chrono::seconds kMaxExitTimeout{30};

    launchd::ServiceOptions options;
    if (const char* env = std::getenv("RAVAVIZA_LAUNCHD_THROTTLE")) {
        if (auto v = seconds(env, kMaxThrottle)) options.supervisor.throttle = *v;
    }
    if (const char* env = std::getenv("RAVAVIZA_LAUNCHD_EXIT_TIMEOUT")) {
        if (auto v = seconds(env, kMaxExitTimeout)) options.supervisor.exitTimeout = *v;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-boot-jobs") {
            options.loadBootJobs = false;
        } else if ((arg == "--throttle" || arg == "--exit-timeout") && i + 1 < argc) {
            auto v = seconds(argv[++i], arg == "--throttle" ? kMaxThrottle : kMaxExitTimeout);
            if (!v) return usage();
            (arg == "--throttle" ? options.supervisor.throttle : options.supervisor.exitTimeout) = *v;
        } else {
            return usage();
        }
    }
    return launchd::runService(options);
}
