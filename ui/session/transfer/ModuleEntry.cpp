#include "ModuleEntry.h"

#include <dlfcn.h>

namespace ravaviza::hux {

void* bundleModuleEntry(const char* fileName, const char* symbol, std::string* error) {
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        *error = why ? why : "not found";
        return nullptr;
    }
    void* entry = ::dlsym(handle, symbol);
    if (!entry) *error = std::string("no ") + symbol;
    return entry;
}

}  // namespace ravaviza::hux
