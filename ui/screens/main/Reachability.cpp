#include "Reachability.h"

#include <mutex>
#include <string>

#include "common/logger/LogSink.h"
#include "ui/session/transfer/ModuleEntry.h"

namespace ravaviza::hux::reachability {

namespace {

StartFunction loadOnce() {
    static std::once_flag once;
    static StartFunction function = nullptr;
    std::call_once(once, [] {
        std::string error;
        using Entry = StartFunction (*)();
        if (auto entry = hux::bundleModuleEntry(kModuleFileName, kEntrySymbol); !entry) {
            error = entry.error().failureReason;
        } else {
            function = reinterpret_cast<Entry>(*entry)();
            if (!function) error = std::string("no ") + kEntrySymbol;
        }
        if (!function)
            common::processLog().writeLog(std::string("reachability module ") + kModuleFileName +
                                          " could not be loaded: " + error);
    });
    return function;
}

}  // namespace

bool start(QObject* context, const std::function<void(int)>& status) {
    const StartFunction function = loadOnce();
    return function && function(context, status);
}

}  // namespace ravaviza::hux::reachability
