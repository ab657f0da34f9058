// Programs an administrator runs, which the UI app asks for through pkexec and the polkit policy
// names: one definition of where each is installed (under the product's root prefix).
#pragma once

namespace ravaviza::contract {

// Sets or shows the machine's server list (.ZemConfig); root only.
inline constexpr const char* kServersCommandName = "ravaviza-servers";
inline constexpr const char* kServersCommand = "/usr/sbin/ravaviza-servers";

// Gives the asking user's own log folder (~/Library/Logs/RavAviza) back to that user when root
// made it; root only, run by the tray app through pkexec, with no argument.
inline constexpr const char* kLogFolderCommandName = "ravaviza-logfolder";
inline constexpr const char* kLogFolderCommand = "/usr/sbin/ravaviza-logfolder";

// Exit statuses of the servers command that its callers tell apart.
inline constexpr int kServersCommandRefused = 1;     // not root, or not run from its installed place
inline constexpr int kServersCommandBadText = 2;     // the list is not host_port entries
inline constexpr int kServersCommandNotWritten = 3;  // the file could not be written

}  // namespace ravaviza::contract
