// A file's own log function, bound to one log: each line goes, after a fixed prefix, to the log the
// given function returns at the time of writing, so a log a program chooses at start-up is the one
// its lines reach. A file declares one in its unnamed namespace and calls it as log("..."):
//   constexpr common::LogWriter log{common::daemonLog};
//   constexpr common::LogWriter log{common::processLog, "[UrlOpener] "};
// A file whose code is in the global namespace names it logLine: there a `log` object would clash
// with the C library's log().
#pragma once

#include <string>

#include "LogSink.h"

namespace ravaviza::common {

class LogWriter {
  public:
    using Log = LogSink& (*)();

    // type: passed with every line (the logs accept it and do not use it).
    constexpr explicit LogWriter(Log log, const char* prefix = "", unsigned long type = 1) noexcept
        : log_(log), prefix_(prefix), type_(type) {}

    void operator()(const std::string& line) const {
        log_().writeLog(*prefix_ ? prefix_ + line : line, type_);
    }

  private:
    Log log_;
    const char* prefix_;
    unsigned long type_;
};

}  // namespace ravaviza::common
