// Opening a module of the app bundle: the file is found through the loading program's run path
// (the bundle's Frameworks folder) and never unloaded, so what its entry hands out stays valid for
// the life of the process.
#pragma once

#include <string>

namespace ravaviza::hux {

// The address of the module's entry symbol; null, with the reason in *error, when the module
// cannot be opened or has no such symbol.
void* bundleModuleEntry(const char* fileName, const char* symbol, std::string* error);

}  // namespace ravaviza::hux
