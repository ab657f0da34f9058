// Automatic-proxy (PAC) settings of the network services through the networksetup stand-in:
// a PAC address per service, addresses built from a base address per service entry, and the
// PAC state of every service. Each service name is an argument of its own, never shell text.
// The file monitor shares the runner and the service listing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Error.h"

namespace ravaviza::hollin {

// Runs the networksetup stand-in of the tool folder with args: its output, and the error when
// there was one (the tool missing, a failure or the deadline).
std::pair<std::string, std::optional<core::ErrorValue>> networksetup(const std::vector<std::string>& args);
// The services of a -listallnetworkservices output: the lines after the header, those of at
// least 3 characters, in order.
std::vector<std::string> networkServices(const std::string& listing);
// "(null)" or the error's text, as the log lines show it.
std::string errorText(const std::optional<core::ErrorValue>& error);

class ZemNetworkPACConfig {
  public:
    static constexpr const char* kFallbackVersion = "5.0.3.104";

    struct Options {
        std::function<std::string()> machineName;  // null: ITDevice
        std::function<std::string()> version;      // null: the UI bundle's, else kFallbackVersion
    };
    ZemNetworkPACConfig() : ZemNetworkPACConfig(Options{}) {}
    explicit ZemNetworkPACConfig(Options options);

    // Sets each service's PAC address; the address " " clears it and turns the state off.
    void configPac(const std::map<std::string, std::string>& servicePacs);
    // For each entry "service|address|third" with a non-empty service and address, sets the
    // service's PAC address to "<base>?pc=<machine name>&ip=<address>&ver=<version>".
    void _configPAC(const std::string& baseUrl, const std::vector<std::string>& entries);
    // Sets the PAC state of every listed service.
    void configPacState(const std::string& state);

  private:
    Options options_;
};

}  // namespace ravaviza::hollin
