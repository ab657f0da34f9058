#include "Reachability.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "common/logger/LogSink.h"

namespace ravaviza::hux::reachability {

namespace {

StartFunction loadOnce() {
    static std::once_flag once;
    static StartFunction function = nullptr;
    std::call_once(once, [] {
        // Found through the program's run path (the bundle's Frameworks folder); never unloaded.
        std::string error;
        if (void* handle = ::dlopen(kModuleFileName, RTLD_NOW | RTLD_LOCAL)) {
            using Entry = StartFunction (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntrySymbol));
            function = entry ? entry() : nullptr;
            if (!function) error = std::string("no ") + kEntrySymbol;
        } else {
            const char* why = ::dlerror();
            error = why ? why : "not found";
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
