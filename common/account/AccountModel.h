// The signed-in user's account record, login.archive in a user's per-user support folder: the
// console user's for the daemon, the process's own account's for the tray app and its session
// services. The ticket is only ever held enciphered; AccountModelHelper finds the folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/device/UserAccount.h"
#include "framework/process/TaskHelper.h"
#include "platform/archive/Value.h"
#include "platform/core/Error.h"
#include "platform/core/Mutex.h"
#include "platform/core/UserFolder.h"

namespace ravaviza::common {

class AccountModel {
  public:
    static constexpr const char* kClassName = "AccountModel";
    // Key string of the ticket cipher; the UI app's copy of the record uses the same.
    static constexpr const char* kTicketKey = "tavlorine";

    AccountModel();

    // Stores the clear ticket enciphered.
    void setTicket(const std::string& clearTicket);
    // The stored, enciphered text.
    const std::string& ticket() const { return ticket_; }
    // The clear ticket. A stored text that does not decipher is returned as it is: older clients
    // stored the ticket in clear.
    std::string decryptTicket() const;

    // The stored record; nothing when the file is missing, not the user's own or not a record.
    static std::optional<AccountModel> currentModel();
    // Writes login.archive atomically (readable by its user only); false on any failure.
    bool save() const;
    // Removes login.archive; true when a file was removed.
    static bool deleteCurrentModel();
    // Changes the stored record and writes it back, with no other write of this process (a
    // sign-in, a sign-out) in between: a change made from the record as read never overwrites a
    // newer one. False when there is no record or the write failed.
    static bool update(const std::function<void(AccountModel&)>& change);
    // "<root>/RavAvizaL/login.archive"; with check the folder is created first. Nothing while no
    // user's folder has been found.
    static std::optional<std::string> modelSavePathWithCheck(bool check);
    static bool supportsSecureCoding() { return true; }

    archive::Value encode() const;
    // Keeps the stored ticket text as it is (it is enciphered already).
    static std::optional<AccountModel> decode(const archive::Value& value);

    int64_t zemStatus = 0;
    std::string userid;
    std::string username;
    int64_t islogout = 0;
    int64_t ticket_state = 1;  // 2: the server reported the ticket overdue
    int64_t networkType = 1;
    int64_t loginType = 0;  // 1 account and password, 2 QR code, 3 directory account
    std::string domainName;

  private:
    std::string ticket_;
};

// Whose folder a process keeps the record in. The daemon (root) acts for the user at the screen;
// the tray app and its session services only ever for the account they run as, so a switch of
// the seat never moves a running app into another user's folder.
enum class AccountOwner { ConsoleUser, ProcessUser };

// Finds the support folder ("<home>/Library/Application Support") of the record's user.
class AccountModelHelper {
  public:
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    static AccountModelHelper& helper();

    // The console user until told otherwise; the app says ProcessUser before its first use.
    void actFor(AccountOwner owner);
    AccountOwner owner() const;

    // The user's support folder; for the console user the last one found stays when there is no
    // console user now, and nothing before the first.
    std::optional<std::string> rootPath();
    // The home folder and the owner belonging to the last rootPath.
    std::optional<std::string> homeFolder() const;
    std::optional<Owner> rootOwner() const;
    // The user's RavAvizaL folder below the last rootPath, reached without following links and
    // held open; with create it is made when missing. Nothing before the first rootPath.
    std::optional<fileio::UserFolder> openSupportFolder(bool create) const;

    // One run of a command: the child started (nothing when no file is at the path), the
    // standard output as text when it is non-empty UTF-8, and an error (empty domain, code -1, the
    // error text or "unknown error") when the error stream is non-empty. Unlike the library's
    // runner, the output is kept beside the error.
    struct CommandRun {
        std::optional<calix::TaskHandle> handle;
        std::optional<std::string> result;
        std::optional<core::ErrorValue> error;
    };
    CommandRun excuteTaskPath(const std::string& path, const std::vector<std::string>& argvs);

  private:
    AccountModelHelper() = default;

    mutable core::Mutex mutex_;
    AccountOwner actFor_ GUARDED_BY(mutex_) = AccountOwner::ConsoleUser;
    std::optional<UserAccount> account_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::common
