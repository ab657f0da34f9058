// The navigation page's network-reachability monitor. It lives in a module of the app bundle
// (QtNetwork and its network-information plugins), loaded when the page is first made, so the
// first window maps none of them.
#pragma once

#include <functional>

class QObject;

namespace ravaviza::hux::reachability {

inline constexpr const char* kModuleFileName = "libHuxReachability.so";
inline constexpr const char* kEntrySymbol = "ravaviza_hux_reachability_start";

// The statuses handed on: those of HuxNavigationViewCtrl's NetworkStatus.
enum Status { Unknown = -1, NotReachable = 0, ViaWWAN = 1, ViaWiFi = 2 };

// The module's entry: reports the status now and at every change, on context's thread while
// context lives. False when the system has no reachability backend.
using StartFunction = bool (*)(QObject* context, const std::function<void(int)>& status);

// Loads the module (once) and starts the monitor. False, with the reason logged once, when the
// module cannot be loaded; false too when there is no backend.
bool start(QObject* context, const std::function<void(int)>& status);

}  // namespace ravaviza::hux::reachability
