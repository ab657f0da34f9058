// Opening a module of the app bundle: the file is found through the loading program's run path
// (the bundle's Frameworks folder) and never unloaded, so what its entry hands out stays valid for
// the life of the process.
#pragma once

#include <string>

#include "platform/core/Result.h"

namespace ravaviza::hux {

// The address of the module's entry symbol; fails, with the reason, when the module cannot be
// opened or has no such symbol.
core::Result<void*> bundleModuleEntry(const char* fileName, const char* symbol);

}  // namespace ravaviza::hux
