// The record of what a domain join changed on this machine, so that a failed join and a later
// leave put every file back as it was. While a join's record is open, each tool that changes a
// machine file for the join (the helper's krb5.conf, dsconfigad's realmd, PAM and SSSD files,
// scutil's host-name files, the profiles tool's machine-wide connections) first keeps the file as
// it is: its bytes, mode and owner, or that it was not there. The first keep of a path wins, so
// the record always holds the machine from before the join. The record lies in a folder only
// root may open; restoring it writes each file back (or removes what the join created) and ends
// the record.
#pragma once

#include <optional>
#include <string>

#include "platform/core/Result.h"

namespace ravaviza::joinjournal {

// The record's folder, under the root prefix.
std::string folder();

// Opens the record for a join of domain (kept beside it for a leave that finds no binding; may
// be empty until the domain is known); an open record keeps what it holds. False when it cannot
// be made.
bool open(const std::string& domain);
bool isOpen();
// The domain the record was opened for; nothing without a record.
std::optional<std::string> domain();

// Keeps path as it is now, unless the record holds it already or no record is open. A path
// whose folders do not exist keeps those as made by the join too. False when the record is
// open and the path could not be kept: the caller must not change it.
bool keep(const std::string& path);

// Puts back every path kept, newest first, and ends the record. Fails, with the reason, when a
// path could not be put back (the record is kept then, for another try).
core::Result<void> restore();

}  // namespace ravaviza::joinjournal
