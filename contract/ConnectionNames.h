// Connection and message-port names, with the message numbers a peer sends: what one process
// serves under a name and another looks up.
#pragma once

#include <cstdint>

namespace ravaviza::contract {

// The names under which the -run job vends its connections, looked up by the watchdog, the
// protect channel and the upgrade app.
inline constexpr const char* kHeartbeatProtectConnection = "com.velmora.ravaviza.heartbeat.protect";
inline constexpr const char* kUpgradeProxyConnection = "com.velmora.ravaviza.upgrade.proxy";
inline constexpr const char* kClientConfigConnection = "com.velmora.ravaviza.client.config.proxy";

// The daemon's messaging-library port; message kServerUrlMessage asks for the last good server.
inline constexpr const char* kDaemonMessagePort = "HollinIPCListenKey";
inline constexpr int32_t kServerUrlMessage = 20001;
// The UI app's messaging-library port, in the user's scope.
inline constexpr const char* kUiMessagePort = "RavAvizaUIIPCListeningKey";
// The policy-database message port the policy runner queries.
inline constexpr const char* kPolicyDatabasePort = "ZEMClient_Sqlite_ZEMBiz";
// The report service's message port.
inline constexpr const char* kReportBusPort = "ravaviza-qzn-bus-ipc";
// The running domain-join app's port (root's scope): message kComeForwardMessage brings its
// window to the front, as the UI app asks when the app runs already.
inline constexpr const char* kDomainJoinAppPort = "com.velmora.Ducene.front";
inline constexpr int32_t kComeForwardMessage = 1;

}  // namespace ravaviza::contract
