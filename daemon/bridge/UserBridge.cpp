#include "UserBridge.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/logger/LogSink.h"
#include "common/server/ZemServerConfig.h"
#include "contract/ArchiveKeys.h"
#include "contract/SupportFiles.h"
#include "daemon/localservice/ZemNimbrelInterface.h"
#include "framework/process/TaskHelper.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"
#include "platform/core/FileIO.h"
#include "platform/core/LineText.h"
#include "platform/core/Mutex.h"
#include "platform/core/TextNumber.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/paths/FileModes.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"
#include "platform/spawn/Spawn.h"

namespace ravaviza {

using calix::TaskHelper;
using common::processLog;
using common::ZemServerConfig;

namespace hollin {

namespace {

using archive::Array;
using archive::Dictionary;
using archive::Value;

using contract::kAdmissionProfile;
using contract::kDomainOrIpArchive;
using contract::kGeneralConfigArchive;
using contract::kQznPolicyArchive;
using contract::kTovikCacheArchive;
using contract::kTovikStatusArchive;
using contract::kUserPolicyArchive;

// A request's values are built whole before their shape is checked, at most about eight to an
// object, so the object count bounds what a user's file can make the daemon hold.
archive::DecodeLimits requestLimits() {
    archive::DecodeLimits limits;
    limits.maxBytes = UserBridge::kMaxRequestBytes;
    limits.maxObjects = 50'000;
    limits.maxDepth = 32;
    limits.maxDecodedBytes = 32u << 20;
    return limits;
}

std::string machineFile(const std::string& name) {
    return paths::machineSupportFolder() + "/" + name;
}

// A machine-wide archive, with the mode the file table gives its name: a file that carries a
// secret (the domain administrator's password) is root's alone.
// errno stays 0 when the value itself cannot be archived.
bool writeMachineArchive(const std::string& name, const Value& value) {
    errno = 0;
    return archive::archiveRootObjectToFile(value, machineFile(name), paths::fileModeFor(name));
}

const Value* lookup(const Value* v, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (v == nullptr) return nullptr;
        v = v->find(key);
    }
    return v;
}

// "At least one element": a non-empty collection or text.
bool hasElements(const Value* v) {
    if (v == nullptr) return false;
    if (const Array* a = v->array()) return !a->empty();
    if (const Dictionary* d = v->dictionary()) return !d->empty();
    if (const std::string* s = v->string()) return !s->empty();
    return false;
}

bool machineFileExists(const std::string& name) {
    struct stat st {};
    return ::lstat(machineFile(name).c_str(), &st) == 0;
}

void removeMachineFile(const std::string& name) {
    ::unlink(machineFile(name).c_str());
}

// The stored root object differs from value, or nothing usable is stored.
bool storedDiffers(const std::string& name, const Value& value) {
    archive::DecodeResult stored = archive::unarchiveObjectWithFile(machineFile(name), {}, requestLimits());
    return !stored || *stored.value != value;
}

// A line of the log quotes at most this much of a user's text.
constexpr size_t kLoggedBytes = 8 * 1024;

// A short text form of a value for the log, built no further than the log shows.
void describeInto(const Value& v, std::string& out) {
    if (out.size() > kLoggedBytes) return;
    if (const std::string* s = v.string()) {
        out.append(*s, 0, kLoggedBytes + 1 - out.size());
    } else if (auto n = v.integer(); n && !v.isReal()) {
        out += std::to_string(*n);
    } else if (const Dictionary* d = v.dictionary()) {
        out += "{";
        for (const auto& [key, value] : *d) {
            if (out.size() > kLoggedBytes) return;
            out += " " + key + " = ";
            describeInto(value, out);
            out += ";";
        }
        out += " }";
    } else if (const Array* a = v.array()) {
        out += "(";
        for (const Value& e : *a) {
            if (out.size() > kLoggedBytes) return;
            out += " ";
            describeInto(e, out);
            out += ",";
        }
        out += " )";
    } else {
        out += "(null)";
    }
}

std::string describe(const Value& v) {
    std::string out;
    describeInto(v, out);
    return out;
}

// Host names compare without regard to case.
std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The hosts the machine's server list names, in lower case.
std::set<std::string> listedServerHosts() {
    std::set<std::string> hosts;
    archive::DecodeResult list =
        archive::unarchiveObjectWithFile(paths::serverConfigFile(), {}, requestLimits());
    const Array* entries = list ? list.value->array() : nullptr;
    if (!entries) return hosts;
    for (const Value& entry : *entries) {
        const Array* pair = entry.array();
        const std::string* host = pair && !pair->empty() ? pair->front().string() : nullptr;
        if (host && !host->empty()) hosts.insert(lowerCase(*host));
    }
    return hosts;
}

// The multi-server value with only the "host:port" addresses whose host the machine's server list
// names: a user's file proposes the server's extra addresses, but must not put a server of its own
// into the daemon's rotation. dropped counts what was left out.
Value onListedHosts(const Value& multi, size_t& dropped) {
    const Dictionary* in = multi.dictionary();
    if (!in) return multi;
    const std::set<std::string> hosts = listedServerHosts();
    Dictionary out = *in;
    for (const char* key : {"intra_srv_connaddr", "extra_srv_connaddr"}) {
        auto it = out.find(key);
        const Array* addresses = it == out.end() ? nullptr : it->second.array();
        if (!addresses) continue;
        Array kept;
        for (const Value& address : *addresses) {
            const std::string* text = address.string();
            if (text && hosts.count(lowerCase(text->substr(0, text->rfind(':'))))) {
                kept.push_back(address);
            } else {
                ++dropped;
            }
        }
        it->second = Value(std::move(kept));
    }
    return Value(std::move(out));
}

}  // namespace

UserBridge::UserBridge() : UserBridge(Environment{}) {}

UserBridge::UserBridge(Environment env) : env_(std::move(env)) {}

void UserBridge::log(const std::string& line) const {
    // Lines here quote the user's files (their values, a decoder's reasons, the profiles tool's
    // words on the user's profile): each stays one line of the log, of bounded length.
    const std::string shown = linetext::shown(linetext::clipped(line, kLoggedBytes));
    if (env_.log) {
        env_.log(shown);
    } else {
        processLog().writeLog(shown);
    }
}

std::string UserBridge::profilesTool() const {
    return env_.profilesTool.empty() ? paths::toolFolder() + "/profiles" : env_.profilesTool;
}

std::optional<UserBridge::User> UserBridge::lookUpUser(const std::string& name) {
    if (name == "unknown") return std::nullopt;
    // One reading of the account database gives the ids and the home folder together: this runs
    // every second while someone is signed in, and each reading may be a directory service's.
    std::optional<sysinfo::AccountIds> account = sysinfo::accountNamed(name);
    if (!account || account->uid == 0 || !account->home.starts_with('/')) return std::nullopt;
    return User{name, paths::under(account->home), account->uid, account->gid};
}

std::optional<UserBridge::User> UserBridge::currentUser() {
    core::MutexLock lock(userMutex_);
    // Asked on every pass (the console user's files are read again only when they changed): the
    // bridge serves whoever sits at the screen now, never a user who sat there before, and nobody
    // while no real user is signed in.
    std::string name =
        env_.consoleUser ? env_.consoleUser() : consoleUserCache_.get().value_or(std::string("unknown"));
    std::optional<User> user = lookUpUser(name);
    currentUserPath_ = user ? name : std::string();
    return user;
}

std::string UserBridge::creatCurrentUserPath() {
    std::optional<User> user = currentUser();
    return user ? user->name : std::string();
}

std::optional<fileio::UserFolder> UserBridge::openSupportFolder(const User& user) {
    auto folder = fileio::UserFolder::open(user.home, contract::userSupportFolderComponents(),
                                           {user.uid, user.gid}, false);
    if (!folder) {
        // Only worth a line when something stands there that is not the user's own folder.
        struct stat st {};
        std::string path = contract::userSupportFolder(user.home);
        if (::lstat(path.c_str(), &st) == 0 && firstNote(std::to_string(user.uid) + "/support folder"))
            log("[CommonTimerManager] refused the support folder of " + user.name +
                ": not a folder of that user reached without links");
    } else {
        forgetRefusals(*folder, "support folder");
    }
    return folder;
}

UserBridge::FileStamp UserBridge::stampOf(const fileio::UserFolder& folder, const std::string& name) {
    return fileio::stampAt(folder.fd(), name);
}

std::string UserBridge::memoKey(const fileio::UserFolder& folder, const std::string& name) {
    return std::to_string(folder.owner().uid) + "/" + name;
}

void UserBridge::keepRefused(const std::string& key, std::vector<FileStamp> stamps) {
    // A handful of request files per user: the bound only matters against a machine whose screen
    // sees very many users in one run of the daemon.
    constexpr size_t kMemoLimit = 64;
    core::MutexLock lock(userMutex_);
    if (refusedStamps_.size() >= kMemoLimit && !refusedStamps_.count(key)) refusedStamps_.clear();
    refusedStamps_[key] = std::move(stamps);
}

bool UserBridge::refusedAsIs(const std::string& key, const std::vector<FileStamp>& stamps) {
    core::MutexLock lock(userMutex_);
    auto it = refusedStamps_.find(key);
    return it != refusedStamps_.end() && it->second == stamps;
}

UserBridge::Read UserBridge::readRequest(const fileio::UserFolder& folder, const std::string& name,
                                         Value& out, FileStamp* stamp) {
    // Taken before the read: a version that changes while it is read is read again next time.
    const FileStamp version = stampOf(folder, name);
    if (stamp) *stamp = version;
    if (!version.exists) return Read::Missing;
    const std::string key = memoKey(folder, name);
    if (refusedAsIs(key, {version})) return Read::Refused;
    std::optional<std::vector<uint8_t>> bytes = folder.readFile(name, kMaxRequestBytes);
    if (!bytes) {
        keepRefused(key, {version});
        refuse(folder, name,
               "not a regular file of the user within " + std::to_string(kMaxRequestBytes) + " bytes");
        return Read::Refused;
    }
    archive::DecodeResult decoded;
    if (!bytes->empty()) decoded = archive::unarchive(*bytes, {}, requestLimits());
    if (!bytes->empty() && !decoded) {
        // Content that does not decode reads as nothing, as an empty file does.
        refuse(folder, name, "read as nothing: " + decoded.error);
        return Read::Empty;
    }
    if (bytes->empty()) return Read::Empty;
    out = std::move(*decoded.value);
    return Read::Ok;
}

void UserBridge::forgetRefusals(const fileio::UserFolder& folder, const std::string& name) {
    const std::string key = memoKey(folder, name);
    core::MutexLock lock(userMutex_);
    std::erase_if(refused_, [&](const std::string& k) { return k == key || k.starts_with(key + "#"); });
    std::erase_if(refusedStamps_, [&](const auto& entry) {
        return entry.first == key || entry.first.starts_with(key + "#");
    });
}

bool UserBridge::firstNote(const std::string& key) {
    // Keyed by file (and a tag), never by a reason: reasons can carry numbers the user chooses.
    constexpr size_t kMemoLimit = 64;
    core::MutexLock lock(userMutex_);
    if (refused_.count(key)) return false;
    if (refused_.size() >= kMemoLimit) refused_.clear();
    refused_.insert(key);
    return true;
}

void UserBridge::refuse(const fileio::UserFolder& folder, const std::string& name, const std::string& why) {
    // A file that stays is seen again every second: say so once while it is there.
    if (firstNote(memoKey(folder, name))) log("[CommonTimerManager] refused " + name + ": " + why);
}

void UserBridge::removeRequest(const fileio::UserFolder& folder, const std::string& name) {
    // Served: whatever the user writes under this name next is news, even before a pass has
    // seen the name missing.
    folder.removeFile(name);
    forgetRefusals(folder, name);
}

void UserBridge::monitorUserLogin() {
    // The account is looked up once a pass, for the user found at the screen.
    std::optional<User> user = currentUser();
    if (!user) return;
    std::optional<fileio::UserFolder> folder = openSupportFolder(*user);
    if (!folder) return;

    // Each request file is looked for once a pass (one that comes meanwhile is served at the next
    // pass). A refusal is said once while its file is there; a file gone (served or removed) may
    // be said again, and is read again, when it comes back.
    const bool policyRequest = folder->contains(kUserPolicyArchive);
    const bool tovikRequest = folder->contains(kTovikCacheArchive);
    const bool serverRequest = folder->contains(kDomainOrIpArchive);
    const bool qznRequest = folder->contains(kQznPolicyArchive);
    if (!folder->contains(kGeneralConfigArchive)) forgetRefusals(*folder, kGeneralConfigArchive);
    if (!policyRequest) forgetRefusals(*folder, kUserPolicyArchive);
    if (!tovikRequest) forgetRefusals(*folder, kTovikCacheArchive);
    if (!serverRequest) forgetRefusals(*folder, kDomainOrIpArchive);
    if (!qznRequest) forgetRefusals(*folder, kQznPolicyArchive);

    separateGneralConfig(*folder);

    if (policyRequest) {
        Value ignored;
        if (readRequest(*folder, kUserPolicyArchive, ignored) != Read::Refused &&
            folder->removeFile(kUserPolicyArchive)) {
            // Removed first, so one file yields one request.
            forgetRefusals(*folder, kUserPolicyArchive);
            if (env_.requestPolicyId) env_.requestPolicyId();
            if (env_.restartVpn) {
                env_.restartVpn();
            } else {
                checkRQLifLoad();
            }
        }
    }
    if (tovikRequest) uninstallTovikMobileconfig(*folder, user->name);
    if (serverRequest) saveServerPathtoLibrary(*folder);
    if (qznRequest) saveQZNPathtoLibrary(*folder);
}

void UserBridge::separateGneralConfig(const fileio::UserFolder& folder) {
    Value root;
    Read read = readRequest(folder, kGeneralConfigArchive, root);
    if (read == Read::Missing || read == Read::Refused) return;
    // A file that reads as nothing makes every key absent.
    const Value* config = (read == Read::Ok && root.dictionary()) ? &root : nullptr;

    // A machine archive that cannot be written is said in the log, never passed over.
    auto write = [this](const std::string& file, const Value& value) {
        if (!writeMachineArchive(file, value))
            log("[CommonTimerManager] GeneralConfig: cannot write " + file + ": " +
                (errno ? std::string(std::strerror(errno)) : std::string("the value has no archive form")));
    };
    auto writeOrRemove = [&](const std::string& file, const Value* value) {
        if (value) {
            write(file, *value);
        } else {
            removeMachineFile(file);
        }
    };
    // Written when missing or different from what is stored, else left untouched.
    auto writeChanged = [&](const std::string& file, const Value* value) {
        if (!value) {
            removeMachineFile(file);
        } else if (!machineFileExists(file) || storedDiffers(file, *value)) {
            write(file, *value);
        }
    };

    writeOrRemove(contract::kUserLoginArchive, lookup(config, {"userlogin"}));
    if (const Value* multi = lookup(config, {"zem", "zem_multisrv_info"})) {
        size_t dropped = 0;
        const Value listed = onListedHosts(*multi, dropped);
        if (dropped > 0)
            log("[CommonTimerManager] GeneralConfig: left out " + std::to_string(dropped) +
                " extra server address(es) on hosts the machine's server list does not name");
        writeChanged("zem_multisrv_info.archive", &listed);
    } else {
        writeChanged("zem_multisrv_info.archive", nullptr);
    }
    writeChanged(contract::kHideTrayArchive, lookup(config, {"zem", "hidezem_gui_tray"}));
    writeChanged(contract::kCloudSwitchArchive, lookup(config, {"zem", "cloud_qzn"}));

    Dictionary servers;
    for (const char* key : {"rql_server", "brindle_server"}) {
        const Value* v = lookup(config, {"zem", key});
        if (hasElements(v)) servers[key] = *v;
    }
    if (!servers.empty()) write("server.archive", Value(std::move(servers)));

    const Value* domain = lookup(config, {"domain"});
    const Value* domainSwitch = lookup(domain, {"joindomain_switch"});
    writeOrRemove(contract::kJoinDomainSwitchArchive, domainSwitch);
    const Value* domainInfo = lookup(domain, {"domaininfo"});
    // The switch's integer value: a number as it is, a text read as a number ("1" is 1).
    const bool joinOn =
        domainSwitch && (domainSwitch->string() ? textnum::integerValue(*domainSwitch->string()) == 1
                                                : domainSwitch->integer() == 1);
    writeOrRemove(contract::kJoinDomainInfoArchive, joinOn && hasElements(domainInfo) ? domainInfo : nullptr);

    removeRequest(folder, kGeneralConfigArchive);
}

void UserBridge::saveServerPathtoLibrary(const fileio::UserFolder& folder) {
    // The server the machine obeys is root's trust: a user may name the first one, on a machine
    // that has none yet, and never replace a list that is there (an administrator's job). The
    // request is not even read while a list exists; it stays, as other refused files do.
    const std::string config = paths::serverConfigFile();
    struct stat existing {};
    if (::lstat(config.c_str(), &existing) == 0) {
        refuse(folder, kDomainOrIpArchive, "the machine has a server list; only an administrator changes it");
        return;
    }
    Value root;
    FileStamp version;
    Read read = readRequest(folder, kDomainOrIpArchive, root, &version);
    if (read == Read::Missing || read == Read::Refused) return;
    // Only the shape the server configuration holds is taken: a non-empty list of [host, port]
    // pairs. Anything else would leave the machine without a server; the old file stays.
    if (read == Read::Ok && !ZemServerConfig::isServerList(root)) {
        keepRefused(memoKey(folder, kDomainOrIpArchive), {version});
        refuse(folder, kDomainOrIpArchive, "not a list of [host, port] pairs");
        return;
    }
    std::optional<archive::Data> data;
    if (read == Read::Ok) data = archive::archivedData(root);
    if (!data || data->empty()) {
        keepRefused(memoKey(folder, kDomainOrIpArchive), {version});
        if (firstNote(memoKey(folder, kDomainOrIpArchive) + "#empty"))
            log("Servers config file archive failed with error: (null)");
        return;
    }
    if (!fileio::writeFileAtomically(config, *data, 0644)) {
        log("Servers config file write save failed with error: " + std::string(std::strerror(errno)));
        return;
    }
    log("Servers config file save successfully.");
    removeRequest(folder, kDomainOrIpArchive);
    if (env_.updateServerConfig) {
        env_.updateServerConfig();
    } else {
        ZemServerConfig::sharedInstance().updateServerConfig();
    }
}

void UserBridge::saveQZNPathtoLibrary(const fileio::UserFolder& folder) {
    Value root;
    FileStamp version;
    const Read read = readRequest(folder, kQznPolicyArchive, root, &version);
    if (read == Read::Missing || read == Read::Refused) return;
    const Value* list = lookup(&root, {"data", "content"});
    const Value* apps = lookup(&root, {"office_data", "content", "homepageapp"});
    // A file that can yield nothing stays as the user left it, and is not read again until it
    // changes.
    if (read != Read::Ok || !root.dictionary() || (!list && !hasElements(apps))) {
        keepRefused(memoKey(folder, kQznPolicyArchive), {version});
        return;
    }
    if (list) {
        if (writeMachineArchive(contract::kCloudListArchive, *list)) {
            log("[quick] Mac qzncloud list save success");
            removeRequest(folder, kQznPolicyArchive);
        } else {
            log("[quick] Mac qzncloud list save fail");
        }
    }
    if (hasElements(apps) && saveAppMgrPathtoLibrary(*apps) && folder.contains(kQznPolicyArchive)) {
        removeRequest(folder, kQznPolicyArchive);
    }
}

bool UserBridge::saveAppMgrPathtoLibrary(const Value& appMgrList) {
    if (writeMachineArchive(contract::kAppManagerListArchive, appMgrList)) {
        log("[quick] Mac AppMgr list save success");
        return true;
    }
    log("[quick] Mac AppMgr list save fail");
    return false;
}

UserBridge::ProfileRun UserBridge::runProfileCommand(const std::vector<std::string>& arguments) {
    spawn::Options o;
    o.program = profilesTool();
    o.argv.push_back(o.program);
    o.argv.insert(o.argv.end(), arguments.begin(), arguments.end());
    // Its own process group: the deadline ends everything the tool started.
    o.grouping = spawn::Grouping::OwnGroup;
    spawn::RunLimits limits;
    limits.deadline = env_.profileDeadline;
    limits.maxStreamBytes = 1u << 20;
    spawn::RunResult run = spawn::run(std::move(o), limits);

    ProfileRun result;
    std::string error = run.started() ? run.error : std::string(std::strerror(run.spawnError));
    if (run.timedOut) {
        result.message = "script policy run timeout .";
        return result;
    }
    result.finished = true;
    if (run.waitStatus) result.exitStatus = spawn::exitStatusFromWait(*run.waitStatus);
    if (!error.empty()) {
        result.message = "run mobileconfig file script policy finish failed.  error = " + error +
                         " . output = " + run.output + " ";
    } else {
        result.message = "run mobileconfig file script policy finish. output = " + run.output + ". ";
    }
    return result;
}

void UserBridge::uninstallTovikMobileconfig(const fileio::UserFolder& folder, const std::string& user) {
    // An install that failed is tried again only once the user changed the request or the
    // profile: root does not run the tool every second for a file that will fail again.
    const std::string key = memoKey(folder, kTovikCacheArchive) + "#install";
    const std::vector<FileStamp> versions{stampOf(folder, kTovikCacheArchive),
                                          stampOf(folder, kAdmissionProfile)};
    if (refusedAsIs(key, versions)) return;
    // A request that is gone, or no file of the user's, starts nothing.
    Value method;
    const Read read = readRequest(folder, kTovikCacheArchive, method);
    if (read == Read::Missing || read == Read::Refused) return;
    // The user's own copy goes; so does a machine-wide copy that an earlier version of this
    // daemon installed from a user's folder (its outcome, usually "none installed", is not news).
    ProfileRun removal = runProfileCommand({"-R", "-p", kTovikProfileIdentifier, "-U", user});
    runProfileCommand({"-R", "-p", kTovikProfileIdentifier});
    // The removal's outcome (no such profile, errors, time-out) does not stop the install: the
    // tool has ended either way, since a run that outlasts its deadline has its group killed.
    installTovikMobileconfig(folder, user);
    if (folder.contains(kTovikCacheArchive)) keepRefused(key, versions);
    if (!removal.message.empty()) log(removal.message);
}

std::optional<archive::Dictionary> UserBridge::certificateStatus(const archive::Data& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     X509_free);
    if (!cert) return std::nullopt;

    // The serial as an unsigned number: a first byte with its high bit set is a large serial,
    // not a negative one.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (!bn) return std::nullopt;
    BN_set_negative(bn.get(), 0);
    char* hex = BN_bn2hex(bn.get());
    if (hex == nullptr) return std::nullopt;
    std::string serialText(hex);
    OPENSSL_free(hex);

    std::string commonName;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length > 0) commonName.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
    }
    // Up to a NUL, which the status archive cannot hold: the name as a C string reads it.
    commonName.resize(std::min(commonName.size(), commonName.find('\0')));
    // At most 255 characters, cut between characters.
    size_t characters = 0;
    for (size_t i = 0; i < commonName.size(); ++i) {
        if ((static_cast<unsigned char>(commonName[i]) & 0xC0) == 0x80) continue;
        if (++characters > 255) {
            commonName.resize(i);
            break;
        }
    }
    return Dictionary{{contract::kTovikStatusSerialNumber, serialText},
                      {contract::kTovikStatusCommonName, commonName}};
}

void UserBridge::installTovikMobileconfig(const fileio::UserFolder& folder, const std::string& user) {
    if (!folder.contains(kAdmissionProfile)) return;
    std::optional<std::vector<uint8_t>> profile = folder.readFile(kAdmissionProfile, kMaxProfileBytes);
    if (!profile) {
        log(std::string("[CommonTimerManager] refused ") + kAdmissionProfile +
            ": not a regular file of the user within " + std::to_string(kMaxProfileBytes) + " bytes");
        return;
    }
    // Only the admission profile itself: the install before is removed by that identifier, so a
    // profile of another one would stay installed for good, one more with every request.
    auto plist = archive::parsePlist(*profile, kMaxProfileValues);
    const Value* identifier = plist ? plist->find("PayloadIdentifier") : nullptr;
    if (!identifier || !identifier->string() || *identifier->string() != kTovikProfileIdentifier) {
        log(std::string("[CommonTimerManager] refused ") + kAdmissionProfile +
            ": not the admission profile (its PayloadIdentifier is not " + kTovikProfileIdentifier + ")");
        return;
    }
    // The tool reads a root-owned copy of what was checked here, never the user's path, which a
    // link could point at any file of the machine between the check and the read.
    const std::string copy = machineFile(".VOXMDNetwork.install.mobileconfig");
    if (!fileio::writeFileAtomically(copy, *profile, paths::kSecretFileMode)) {
        log("[CommonTimerManager] cannot stage the admission profile for install");
        return;
    }
    // The profile came from the user's folder: it becomes that user's connection, not the machine's.
    ProfileRun install = runProfileCommand({"-I", "-F", copy, "-U", user});
    ::unlink(copy.c_str());
    if (!install.finished || install.exitStatus != 0) {
        if (!install.message.empty()) log(install.message);
        return;
    }

    // The request is consumed, and answered, in the folder it was read from: the answer carries
    // this profile's certificate and belongs to the user who asked.
    Value authMethod;
    Read read = readRequest(folder, kTovikCacheArchive, authMethod);
    if (read != Read::Missing && read != Read::Refused) removeRequest(folder, kTovikCacheArchive);

    std::optional<Dictionary> status;
    {
        const Value* payloads = plist->find("PayloadContent");
        if (payloads && payloads->array() && !payloads->array()->empty()) {
            const Value* der = payloads->array()->front().find("PayloadContent");
            if (der && der->data()) status = certificateStatus(*der->data());
        }
    }
    if (!status) {
        log("Certificate Info save failed! the profile's first payload holds no certificate");
    } else {
        if (read == Read::Ok) (*status)[contract::kTovikStatusAuthMethod] = authMethod;
        Value info(*status);
        std::optional<archive::Data> bytes = archive::archivedData(info);
        if (bytes && folder.writeFileAtomically(kTovikStatusArchive, *bytes, paths::kSecretFileMode)) {
            log("Certificate Info save success! info:" + describe(info));
        } else {
            log("Certificate Info save failed!");
        }
    }
    if (!install.message.empty()) log(install.message);
}

void UserBridge::checkRQLifLoad() {
    log("[CommonTimerManager]Zem start load Nimbrel");
    const std::string agent = ZemNimbrelInterface::vpnAgentPath();
    if (!proclist::processesRunning(agent, uid_t{0}).empty())
        ZemNimbrelInterface::sharedInstance().existNimbrel();
    dispatch::WorkQueue::global()->dispatch([sink = env_.log, agent] {
        struct stat st {};
        if (::stat(agent.c_str(), &st) != 0) return;
        TaskHelper::sharedInstance().startCMDApp(agent, {""});
        const std::string line = "[CommonTimerManager] load Nimbrel";
        if (sink) {
            sink(line);
        } else {
            processLog().writeLog(line);
        }
    });
}

}  // namespace hollin

}  // namespace ravaviza
