// Launch job labels: of the daemon jobs that the watchdog guards, the installer replaces and the
// uninstaller unloads, and of the privileged helpers with the app each one serves. The helper
// labels are macros as well, for the plists embedded as literal text.
#pragma once

#define RAVAVIZA_DOMAIN_JOIN_HELPER_LABEL "com.velmora.Sorrel"
#define RAVAVIZA_DOMAIN_JOIN_APP_IDENTIFIER "com.velmora.Ducene"
#define RAVAVIZA_UNINSTALL_HELPER_LABEL "com.velmora.Wendle"
#define RAVAVIZA_UNINSTALL_APP_IDENTIFIER "com.velmora.Quillet"

namespace ravaviza::contract {

inline constexpr const char* kRunJobLabel = "com.velmora.Stoven.Daemon";
inline constexpr const char* kProtectJobLabel = "com.velmora.Hollin.Daemon";
inline constexpr const char* kReportJobLabel = "com.velmora.Tamber.Daemon";
inline constexpr const char* kRunnerJobLabel = "com.velmora.Marlet.Daemon";
inline constexpr const char* kWatermarkJobLabel = "com.velmora.Grebe.Daemon";
// The per-user agent of older versions, removed on install.
inline constexpr const char* kOldAgentLabel = "com.velmora.RavAviza.Agent";

inline constexpr const char* kDomainJoinHelperLabel = RAVAVIZA_DOMAIN_JOIN_HELPER_LABEL;
inline constexpr const char* kDomainJoinAppIdentifier = RAVAVIZA_DOMAIN_JOIN_APP_IDENTIFIER;
inline constexpr const char* kUninstallHelperLabel = RAVAVIZA_UNINSTALL_HELPER_LABEL;
inline constexpr const char* kUninstallAppIdentifier = RAVAVIZA_UNINSTALL_APP_IDENTIFIER;

}  // namespace ravaviza::contract
