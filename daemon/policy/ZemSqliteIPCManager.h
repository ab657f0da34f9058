// The policy-database message port "ZEMClient_Sqlite_ZEMBiz": the outside policy runner reads
// policy rows and records run states through it (message ids 100000 to 100006). The port is
// root-only, and a condition sent with 100001 is parsed, never run as SQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "contract/ConnectionNames.h"
#include "platform/core/Mutex.h"
#include "platform/ipc/MessagePort.h"

namespace ravaviza::hollin {

class ZemClientFMDB;

class ZemSqliteIPCManager {
  public:
    static constexpr const char* kPortName = contract::kPolicyDatabasePort;
    static constexpr int32_t kFirstMessage = 100000;
    static constexpr int32_t kLastMessage = 100006;
    static constexpr const char* kQueueLabel = "ravaviza_client_ipc_biz";
    static constexpr std::chrono::seconds kStopWait{120};
    static constexpr size_t kMaxRequestBytes = 1u << 20;

    // The shared database and the port name above.
    ZemSqliteIPCManager();
    // Another database or port name (tests, the benchmark).
    ZemSqliteIPCManager(ZemClientFMDB& database, std::string portName);

    // Opens the port and serves it on a queue of its own (kQueueLabel) until stopMsgPort();
    // returns at once. Nothing is served when the name is held by another process or port.
    void startMsgPort();
    // From any thread but the port's own: the name goes at once, and once the message in hand is
    // answered (bounded by kStopWait) no message is answered any more.
    void stopMsgPort();

    // The reply to one message: data, or nothing (unknown id, no data where data is needed, nothing
    // found, a refused condition).
    std::optional<ipc::Bytes> handleMessage(int32_t msgid, const ipc::Bytes& data);

  private:
    ZemClientFMDB& database_;
    std::string portName_;
    core::Mutex mutex_;
    std::shared_ptr<ipc::LocalMessagePort> mMsgPortListenner GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace ravaviza::hollin
