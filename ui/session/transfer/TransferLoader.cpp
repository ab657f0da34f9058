#include <mutex>

#include "ModuleEntry.h"
#include "Transfer.h"
#include "common/logger/LogSink.h"
#include "platform/core/Mutex.h"

namespace ravaviza::hux::transfer {

namespace {

struct Loaded {
    core::Mutex mutex;
    bool tried GUARDED_BY(mutex) = false;
    std::string fileName GUARDED_BY(mutex) = kModuleFileName;
    const Functions* functions = nullptr;
    std::string error;
};

Loaded& loaded() {
    static Loaded* state = new Loaded;
    return *state;
}

core::Result<const Functions*> load(const std::string& fileName) {
    using Entry = const Functions* (*)();
    auto entry = bundleModuleEntry(fileName.c_str(), kEntrySymbol);
    if (!entry) return entry.error();
    const Functions* functions = reinterpret_cast<Entry>(*entry)();
    if (!functions) return core::textError(std::string("no ") + kEntrySymbol);
    if (functions->version != kInterfaceVersion) {
        return core::textError("interface version " + std::to_string(functions->version) + ", expected " +
                               std::to_string(kInterfaceVersion));
    }
    return functions;
}

}  // namespace

const Functions* module() {
    Loaded& state = loaded();
    core::MutexLock lock(state.mutex);
    if (!state.tried) {
        state.tried = true;
        auto functions = load(state.fileName);
        state.functions = functions.valueOr(nullptr);
        if (!functions) state.error = functions.error().failureReason;
        if (!state.functions) {
            state.error = "network module " + state.fileName + " could not be loaded: " + state.error;
            common::processLog().writeLog(state.error);
        }
    }
    return state.functions;
}

std::string loadError() {
    Loaded& state = loaded();
    core::MutexLock lock(state.mutex);
    return state.error;
}

void resetForTesting(const std::string& fileName) {
    Loaded& state = loaded();
    core::MutexLock lock(state.mutex);
    state.tried = false;
    state.fileName = fileName;
    state.functions = nullptr;
    state.error.clear();
}

}  // namespace ravaviza::hux::transfer
