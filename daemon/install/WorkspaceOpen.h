// Opening the UI app: its executable started as the user signed in at the machine's screen, in
// that user's graphical session (display, runtime folder and session bus of logind's active
// session), detached from the caller. Root never runs the app for itself.
#pragma once

#include "platform/core/Result.h"

namespace ravaviza::supervise {

// Starts the UI app. Where the user has a systemd user manager, the app runs as a transient unit
// of that manager, so it lives in the user's session and not in the control group of whatever ran
// the installer (a dpkg run by a service, our supervisor's unit during an upgrade), which a stop
// of that group would end. Otherwise, or when the manager refuses, it is started as a child in a
// session of its own. Fails, with the reason, when the bundle is missing, nobody but root is
// signed in at the screen, or the program could not be started. When the user's manager was
// tried and failed before the direct start, NOTE (if given) gets why.
core::Result<void> openUiApp(std::string* note = nullptr);

}  // namespace ravaviza::supervise
