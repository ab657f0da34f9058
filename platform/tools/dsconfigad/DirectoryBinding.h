// The dsconfigad stand-in: binding this machine to an Active Directory domain through realmd
// (adcli makes the computer account and the machine's keytab; SSSD and PAM are configured), with
// a record of the binding every user can read. Every file a join changes is kept first in the
// join's record (JoinJournal.h): a join that fails or runs out of time, and a removal, put the
// machine's files back from it. Before a join, /etc/realmd.conf asks for short
// user names with homes in /home/<user> (realmd is restarted when that changed) and
// pam-auth-update turns on home folders at first sign-in; an OU goes to realm only when it names
// a container. Mobile accounts are SSSD's cached credentials (offline sign-in) for the domain.
// The platform tool's argument forms:
//   -show
//   -a <computer> -domain <domain> -u <user> [-p <password>] [-ou <base>]   (no -p: the
//       password is the first line of standard input)
//   -r | -remove [-f | -force] [-u <user>] [-username <user>] [-password <password>]
//   -mobile enable|disable [-mobileconfirm enable|disable]
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ravaviza::dsconfigad {

inline constexpr std::chrono::milliseconds kRealmDeadline{120'000};
inline constexpr std::chrono::milliseconds kServiceDeadline{60'000};
// The whole of a join (-a): every step gets what is left of it, and a join that runs out puts
// the machine back, so whoever runs the tool with a longer limit always hears how it ended.
inline constexpr std::chrono::milliseconds kJoinDeadline{90'000};
// What realm's leave may take; the files are put back after it.
inline constexpr std::chrono::milliseconds kLeaveDeadline{90'000};

struct Outcome {
    int status = 0;
    std::string output;
    std::string error;
};

// realmd's and SSSD's configuration files, under the root prefix.
std::string realmdConfigFile();
std::string sssdConfigFile();

// The record of the binding (domain, computer account, mobile accounts), under the root prefix.
std::string bindingRecordFile();

struct Binding {
    std::string domain;
    std::string computer;  // without the trailing "$"
    bool mobile = false;
};
// The binding recorded; nothing when the machine is not bound.
std::optional<Binding> readBinding();
// The record's text for a binding.
std::string bindingText(const Binding& binding);

// Runs the tool with args (argv[0] excluded); input is what standard input holds. A join ends
// within joinDeadline.
Outcome run(const std::vector<std::string>& args, const std::string& input,
            std::chrono::milliseconds joinDeadline = kJoinDeadline);

}  // namespace ravaviza::dsconfigad
