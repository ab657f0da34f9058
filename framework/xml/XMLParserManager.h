// A tracing skeleton of a flat XML parser: it parses on the calling thread with namespace
// processing and prefix reporting, writes one trace line per parser callback, and keeps an
// empty dictionary and the last element name it cleared. Entity declarations are refused and no
// external entity is loaded, as in XMLParser.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/core/Mutex.h"

namespace ravaviza::calix {

class XMLParserManager {
  public:
    // Where trace lines go; the default writes them to the system log.
    using Trace = std::function<void(const std::string& line)>;

    static XMLParserManager& sharedInstance();
    explicit XMLParserManager(Trace trace = {});

    // Parses the document; its error is read and dropped.
    void parseXML(std::string_view data);

    nlohmann::json parseDic() const;
    std::string preElement() const;

  private:
    void trace(const char* method, int line);

    Trace trace_;
    mutable core::Mutex mutex_;
    nlohmann::json parseDic_ GUARDED_BY(mutex_) = nlohmann::json::object();
    std::string preElement_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::calix
