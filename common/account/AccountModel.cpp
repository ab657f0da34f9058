#include "AccountModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/device/ITDevice.h"
#include "common/logger/LogSink.h"
#include "contract/SupportFiles.h"
#include "framework/cipher/AesString.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/Mutex.h"
#include "platform/core/UserFolder.h"
#include "platform/paths/FileModes.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using calix::TaskHandle;
using calix::TaskHelper;

namespace common {

namespace {

using contract::kLoginArchive;
using contract::kUserSupportFolderName;
constexpr size_t kMaxRecordBytes = 1u << 20;

std::string encipher(const std::string& clear) {
    if (auto text = UrlEncode::aes256_encrypt(clear, AccountModel::kTicketKey)) return *text;
    // Text the cipher refuses (not UTF-8) is never kept in clear.
    return UrlEncode::aes256_encrypt("", AccountModel::kTicketKey).value_or("");
}

// Every write of the record in this process, so a read-modify-write (update) is not interleaved.
std::recursive_mutex& recordWrites() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Root reads, writes, hands over and removes login.archive through the folder's descriptor only.
std::optional<fileio::UserFolder> openRecordFolder(bool create) {
    return AccountModelHelper::helper().openSupportFolder(create);
}

// A record is a few hundred bytes: its file may decode to little more than its own size, so a
// small file of many shared references cannot make root hold tens of megabytes.
archive::DecodeLimits userRecordLimits(size_t fileBytes) {
    archive::DecodeLimits limits;
    limits.maxBytes = kMaxRecordBytes;
    limits.maxObjects = 4096;
    limits.maxDepth = 16;
    limits.maxDecodedBytes = 2 * fileBytes + 64 * 1024;
    return limits;
}

}  // namespace

AccountModel::AccountModel() : ticket_(encipher("")) {}

void AccountModel::setTicket(const std::string& clearTicket) {
    ticket_ = encipher(clearTicket);
}

std::string AccountModel::decryptTicket() const {
    if (auto clear = UrlEncode::aes256_decrypt(ticket_, kTicketKey)) return *clear;
    return ticket_;
}

archive::Value AccountModel::encode() const {
    return archive::Object{kClassName,
                           {{"ticket", ticket_},
                            {"userid", userid},
                            {"username", username},
                            {"zemStatus", zemStatus},
                            {"islogout", islogout},
                            {"ticket_state", ticket_state},
                            {"networkType", networkType},
                            {"loginType", loginType},
                            {"domainName", domainName}}};
}

std::optional<AccountModel> AccountModel::decode(const archive::Value& value) {
    const archive::Object* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    // The record's coding allows strings, numbers and nulls beside the record itself: a file
    // holding any other value (an array, a dictionary, data, a date, a nested record) is no record.
    for (const auto& field : object->fields) {
        const archive::Value& v = field.second;
        if (!v.isString() && !v.isNumber() && !v.isNull()) return std::nullopt;
    }
    AccountModel model;
    auto text = [&](const char* key, std::string& out) {
        if (auto it = object->fields.find(key); it != object->fields.end() && it->second.string()) {
            out = *it->second.string();
        }
    };
    auto number = [&](const char* key, int64_t& out) {
        if (auto it = object->fields.find(key); it != object->fields.end()) {
            if (auto v = it->second.integer()) out = *v;
        }
    };
    model.ticket_.clear();
    text("ticket", model.ticket_);
    text("userid", model.userid);
    text("username", model.username);
    number("zemStatus", model.zemStatus);
    number("islogout", model.islogout);
    number("ticket_state", model.ticket_state);
    number("networkType", model.networkType);
    number("loginType", model.loginType);
    text("domainName", model.domainName);
    return model;
}

std::optional<std::string> AccountModel::modelSavePathWithCheck(bool check) {
    auto& helper = AccountModelHelper::helper();
    auto root = helper.rootPath();
    if (!root) return std::nullopt;
    if (check) openRecordFolder(true);
    return *root + "/" + kUserSupportFolderName + "/" + kLoginArchive;
}

std::optional<AccountModel> AccountModel::currentModel() {
    if (!AccountModelHelper::helper().rootPath()) return std::nullopt;
    auto folder = openRecordFolder(false);
    if (!folder) return std::nullopt;
    auto bytes = folder->readFile(kLoginArchive, kMaxRecordBytes);
    if (!bytes) return std::nullopt;
    auto decoded = archive::unarchive(*bytes, {kClassName}, userRecordLimits(bytes->size()));
    if (!decoded) return std::nullopt;
    return decode(*decoded.value);
}

bool AccountModel::save() const {
    std::lock_guard lock(recordWrites());
    // Without the user's folder there is nowhere this record belongs.
    if (!AccountModelHelper::helper().rootPath()) return false;
    auto folder = openRecordFolder(true);
    if (!folder) return false;
    auto data = archive::archivedData(encode());
    return data && folder->writeFileAtomically(kLoginArchive, *data, paths::fileModeFor(kLoginArchive));
}

bool AccountModel::deleteCurrentModel() {
    std::lock_guard lock(recordWrites());
    if (!AccountModelHelper::helper().rootPath()) return false;
    auto folder = openRecordFolder(false);
    return folder && folder->removeFile(kLoginArchive);
}

bool AccountModel::update(const std::function<void(AccountModel&)>& change) {
    std::lock_guard lock(recordWrites());
    std::optional<AccountModel> record = currentModel();
    if (!record) return false;
    change(*record);
    return record->save();
}

AccountModelHelper& AccountModelHelper::helper() {
    static AccountModelHelper* helper = new AccountModelHelper();
    return *helper;
}

void AccountModelHelper::actFor(AccountOwner owner) {
    core::MutexLock lock(mutex_);
    if (actFor_ != owner) account_.reset();
    actFor_ = owner;
}

AccountOwner AccountModelHelper::owner() const {
    core::MutexLock lock(mutex_);
    return actFor_;
}

std::optional<std::string> AccountModelHelper::rootPath() {
    std::optional<UserAccount> found;
    if (owner() == AccountOwner::ProcessUser) {
        found = UserAccount::ofProcess();
    } else if (std::string user = ITDevice::currentDevice().userName(); user != "unknown") {
        found = UserAccount::named(user);
    }
    std::optional<std::string> root;
    {
        core::MutexLock lock(mutex_);
        if (found) account_ = std::move(found);
        if (account_) root = account_->home + "/Library/Application Support";
    }
    processLog().writeLog("Account model cache root path: " + root.value_or("(null)"));
    return root;
}

std::optional<std::string> AccountModelHelper::homeFolder() const {
    core::MutexLock lock(mutex_);
    if (!account_) return std::nullopt;
    return account_->home;
}

std::optional<AccountModelHelper::Owner> AccountModelHelper::rootOwner() const {
    core::MutexLock lock(mutex_);
    if (!account_) return std::nullopt;
    return Owner{account_->uid, account_->gid};
}

std::optional<fileio::UserFolder> AccountModelHelper::openSupportFolder(bool create) const {
    std::optional<UserAccount> account;
    {
        core::MutexLock lock(mutex_);
        account = account_;
    }
    if (!account) return std::nullopt;
    return fileio::UserFolder::open(account->home, contract::userSupportFolderComponents(),
                                    {account->uid, account->gid}, create);
}

AccountModelHelper::CommandRun AccountModelHelper::excuteTaskPath(const std::string& path,
                                                                  const std::vector<std::string>& argvs) {
    CommandRun run;
    if (::access(path.c_str(), F_OK) != 0) return run;
    TaskHelper::sharedInstance().excuteTaskPath(
        path, argvs, [&](TaskHandle handle) { run.handle = handle; },
        [&](std::optional<std::string> text, std::optional<core::ErrorValue> error) {
            run.result = std::move(text);
            run.error = std::move(error);
        });
    return run;
}

}  // namespace common

}  // namespace ravaviza
