// The record of what a domain join changed on this machine, so that a failed join and a later
// leave put every file back as it was and take back the group memberships the join added. While
// a join's record is open, each tool that changes a machine file for the join (the helper's
// krb5.conf, dsconfigad's realmd, PAM and SSSD files, scutil's host-name files, the profiles
// tool's machine-wide connections) first keeps the file as it is: its bytes, mode and owner, or
// that it was not there. The first keep of a path wins, so the record always holds the machine
// from before the join. An administrator the join adds to a group (dscl) is recorded before it is
// added, and only when the group file did not list it there already. The record lies in a folder
// only root may open; restoring it writes each file back (or removes what the join created),
// takes back the recorded memberships and ends the record.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// The members the group file's text lists for group (the fourth field of its line); nothing when
// the text has no such group.
std::optional<std::vector<std::string>> groupMembers(const std::string& groupText, const std::string& group);

// Makes user a member of group through the system's gpasswd (under the group files' locks),
// unless the group file lists the user there already. While a record is open, the membership is
// recorded first; when it cannot be, nothing changes. Fails with gpasswd's own error text (the
// domain kGpasswdDomain, its exit status) or with the reason it did not run.
inline constexpr const char* kGpasswdDomain = "gpasswd";
core::Result<void> addMember(const std::string& user, const std::string& group,
                             std::chrono::milliseconds deadline);

// What taking back all the recorded memberships may take (gpasswd -d each).
inline constexpr std::chrono::milliseconds kMembershipsDeadline{20'000};

// Puts back every path kept and takes back every recorded membership the group file still
// lists (a member removed by hand since stays removed), newest first, and ends the record. Fails, with the
// reason, when a path could not be put back (the record is kept then, for another try).
core::Result<void> restore();

}  // namespace ravaviza::joinjournal
