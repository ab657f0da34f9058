// Keys of the archives one process writes and another reads.
#pragma once

namespace ravaviza::contract {

// tovikStatus.archive, written by the daemon once it installed the admission profile, read by the
// login session: the certificate's serial number and common name, and the authentication method
// the session asked for in tovikCache.archive.
inline constexpr const char* kTovikStatusSerialNumber = "serialNumber";
inline constexpr const char* kTovikStatusCommonName = "commonName";
inline constexpr const char* kTovikStatusAuthMethod = "authMethod";

}  // namespace ravaviza::contract
