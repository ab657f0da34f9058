#include "ModuleEntry.h"

#include <dlfcn.h>

namespace ravaviza::hux {

core::Result<void*> bundleModuleEntry(const char* fileName, const char* symbol) {
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return core::textError(why ? why : "not found");
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) return core::textError(std::string("no ") + symbol);
    return entry;
}

}  // namespace ravaviza::hux
