// Opening the UI app: its executable started as the user signed in at the machine's screen, in
// that user's graphical session (display, runtime folder and session bus of logind's active
// session), detached from the caller. Root never runs the app for itself.
#pragma once

#include <string>

#include "platform/core/Result.h"

namespace ravaviza::supervise {

// Starts the UI app. Fails, with the reason, when the bundle is missing, nobody but root is
// signed in at the screen, or the program could not be started.
core::Result<void> openUiApp();

}  // namespace ravaviza::supervise
