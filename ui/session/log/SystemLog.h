// The UI app's system log: each line goes as one datagram to the local syslog socket, in the form
// syslog(3) gives it. Nothing connects while the socket is missing or its server has gone: a watch
// on the socket's folder says when it appears, and lines until then are dropped, as syslog(3) drops
// them. A machine without a syslog server therefore costs no connect per line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ravaviza {

namespace fsevents {
class EventStream;
}

class SystemLog {
  public:
    struct Options {
        std::string socketPath = "/dev/log";
        // Names the program in each line; empty: the program's short name.
        std::string ident;
    };

    // The process's system log, made on first use and kept for the life of the process.
    static SystemLog& shared();

    explicit SystemLog(Options options);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    // Sends one line at the priority (LOG_NOTICE, ...) of the user facility. Never waits: a line
    // the server has no room for is dropped.
    void write(int priority, std::string_view line);

    // Whether the socket is known to be there, so the next line is sent (connecting first).
    bool peerPresent() const;
    // The connects tried so far.
    uint64_t connectAttempts() const;

  private:
    struct State;
    const std::shared_ptr<State> state_;
    std::unique_ptr<fsevents::EventStream> watch_;
};

}  // namespace ravaviza
