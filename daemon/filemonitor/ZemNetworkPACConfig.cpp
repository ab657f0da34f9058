#include "ZemNetworkPACConfig.h"

#include <chrono>

#include "common/device/ITDevice.h"
#include "common/logger/LogWriter.h"
#include "framework/process/TaskHelper.h"
#include "platform/paths/Paths.h"

namespace ravaviza::hollin {

namespace {

constexpr std::chrono::milliseconds kNetworkSetupDeadline{60'000};
constexpr common::LogWriter log{common::processLog};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

std::pair<std::string, std::optional<core::ErrorValue>> networksetup(const std::vector<std::string>& args) {
    calix::TaskRun run = calix::TaskHelper::sharedInstance().excuteTaskPath(
        paths::toolFolder() + "/networksetup", args, kNetworkSetupDeadline);
    if (run.missing()) return {std::string(), core::ErrorValue{"", 0, "networksetup is missing"}};
    if (!run.output.ok()) return {std::string(), run.output.error()};
    return {std::move(run.output).value(), std::nullopt};
}

std::vector<std::string> networkServices(const std::string& listing) {
    std::vector<std::string> services;
    std::vector<std::string> lines = split(listing, '\n');
    for (size_t i = 1; i < lines.size(); ++i)  // the first line is the tool's header
        if (lines[i].size() >= 3) services.push_back(lines[i]);
    return services;
}

std::string errorText(const std::optional<core::ErrorValue>& error) {
    return error ? error->failureReason : "(null)";
}

ZemNetworkPACConfig::ZemNetworkPACConfig(Options options) : options_(std::move(options)) {
    if (!options_.machineName)
        options_.machineName = [] { return common::ITDevice::currentDevice().machineName(); };
    if (!options_.version)
        options_.version = [] {
            return common::ITDevice::currentDevice().getLocalZEMQZNVersion(kFallbackVersion);
        };
}

void ZemNetworkPACConfig::configPac(const std::map<std::string, std::string>& servicePacs) {
    for (const auto& [service, url] : servicePacs) {
        if (url == " ") {
            // The two commands of one line: the state goes off whether or not the address was
            // cleared, and the line's output and error are both commands' together.
            auto [clearOutput, clearError] = networksetup({"-setautoproxyurl", service, " "});
            auto [stateOutput, stateError] = networksetup({"-setautoproxystate", service, "off"});
            std::string error;
            for (const auto& e : {clearError, stateError})
                if (e) error += (error.empty() ? "" : "\n") + e->failureReason;
            log("[configPac] back '" + service + "' pac, but is null res: " + clearOutput + stateOutput +
                "  error: " + (error.empty() ? std::string("(null)") : error));
            continue;
        }
        auto [output, error] = networksetup({"-setautoproxyurl", service, url});
        log("[configPac] back '" + service + "' pac, res: " + output + "  error: " + errorText(error));
    }
}

void ZemNetworkPACConfig::_configPAC(const std::string& baseUrl, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const std::vector<std::string> parts = split(entry, '|');
        if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) continue;
        const std::string url =
            baseUrl + "?pc=" + options_.machineName() + "&ip=" + parts[1] + "&ver=" + options_.version();
        networksetup({"-setautoproxyurl", parts[0], url});  // the result is not read
    }
}

void ZemNetworkPACConfig::configPacState(const std::string& state) {
    auto [listing, listError] = networksetup({"-listallnetworkservices"});
    log("[configPacState] get network service. res: " + listing + "  error: " + errorText(listError));
    for (const std::string& service : networkServices(listing)) {
        auto [output, error] = networksetup({"-setautoproxystate", service, state});
        log("[configPacState] set network /usr/sbin/networksetup -setautoproxystate \"" + service + "\" " +
            state + " autoproxystate. res: " + output + "  error: " + errorText(error));
    }
}

}  // namespace ravaviza::hollin
