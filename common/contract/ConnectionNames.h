// The names under which the -run job vends its connections, looked up by the watchdog, the
// protect channel and the upgrade app.
#pragma once

namespace contract {

inline constexpr const char* kHeartbeatProtectConnection = "com.velmora.ravaviza.heartbeat.protect";
inline constexpr const char* kUpgradeProxyConnection = "com.velmora.ravaviza.upgrade.proxy";
inline constexpr const char* kClientConfigConnection = "com.velmora.ravaviza.client.config.proxy";

}  // namespace contract
