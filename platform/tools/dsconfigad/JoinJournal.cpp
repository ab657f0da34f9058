#include "JoinJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/core/FileIO.h"
#include "platform/core/LineText.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "platform/spawn/ToolEnvironment.h"

namespace ravaviza::joinjournal {

namespace {

constexpr size_t kMaxIndexBytes = 1u << 20;
constexpr size_t kMaxKeptBytes = 16u << 20;
constexpr size_t kMaxGroupBytes = 4u << 20;

using Clock = std::chrono::steady_clock;

// One line of the index: "file MODE UID GID N PATH" (bytes in file N), "absent PATH", "folder
// PATH" (a folder the join made) or "member USER GROUP" (a membership the join added).
struct Entry {
    std::string kind;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    size_t number = 0;
    std::string path;
    std::string user;
    std::string group;
};

// A user or group name as gpasswd takes it: never an option, no blanks or line breaks.
bool plainName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name[0] != '-' && linetext::lineSafe(name) &&
           name.find_first_of(" \t:,") == std::string::npos;
}

std::string indexFile() {
    return folder() + "/index";
}

std::string domainFile() {
    return folder() + "/domain";
}

std::vector<Entry> readIndex() {
    std::vector<Entry> entries;
    auto bytes = fileio::readFile(indexFile(), kMaxIndexBytes);
    if (!bytes) return entries;
    std::istringstream in(std::string(bytes->begin(), bytes->end()));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Entry e;
        fields >> e.kind;
        if (e.kind == "member") {
            fields >> e.user >> e.group;
            if (!fields.fail() && plainName(e.user) && plainName(e.group)) entries.push_back(e);
            continue;
        }
        if (e.kind == "file") {
            unsigned long mode = 0;
            fields >> std::oct >> mode >> std::dec >> e.uid >> e.gid >> e.number;
            e.mode = static_cast<mode_t>(mode);
        } else if (e.kind != "absent" && e.kind != "folder") {
            continue;
        }
        fields.get();  // the blank before the path, which may hold blanks itself
        std::getline(fields, e.path);
        if (!fields.fail() && !e.path.empty() && e.path[0] == '/') entries.push_back(e);
    }
    return entries;
}

bool appendIndex(const std::string& line) {
    const fileio::UniqueFd fd(
        ::open(indexFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    const std::string text = line + "\n";
    return fileio::writeAll(fd.get(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()}) &&
           ::fsync(fd.get()) == 0;
}

bool kept(const std::vector<Entry>& entries, const std::string& path) {
    for (const Entry& e : entries) {
        if (!e.path.empty() && e.path == path) return true;
    }
    return false;
}

std::string groupFile() {
    return paths::under("/etc/group");
}

std::optional<std::vector<std::string>> membersNow(const std::string& group) {
    auto bytes = fileio::readFile(groupFile(), kMaxGroupBytes);
    if (!bytes) return std::nullopt;
    return groupMembers(std::string(bytes->begin(), bytes->end()), group);
}

bool listed(const std::optional<std::vector<std::string>>& members, const std::string& user) {
    return members && std::find(members->begin(), members->end(), user) != members->end();
}

// Runs gpasswd with an argument vector within deadline; its error text (or ours) when it fails.
core::Result<void> gpasswd(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    if (deadline <= std::chrono::milliseconds(0)) return core::textError("gpasswd timed out\n");
    spawn::Options o;
    o.program = "gpasswd";
    o.argv.push_back(o.program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.environment = spawn::toolEnvironment();
    spawn::RunLimits limits;
    limits.deadline = deadline;
    limits.maxStreamBytes = 1u << 20;
    spawn::RunResult r = spawn::run(std::move(o), limits);
    if (!r.started()) return core::errnoError(r.spawnError, "cannot run gpasswd\n");
    if (r.timedOut) return core::textError(r.error + "gpasswd timed out\n");
    if (!r.waitStatus || spawn::exitStatusFromWait(*r.waitStatus) != 0) {
        if (r.error.empty()) return core::textError("gpasswd " + args.front() + " failed\n");
        return core::ErrorValue{kGpasswdDomain, r.waitStatus ? spawn::exitStatusFromWait(*r.waitStatus) : -1,
                                r.error};
    }
    return {};
}

// Takes back a membership the join added, unless it is gone already.
core::Result<void> takeBack(const Entry& e, Clock::time_point deadline) {
    if (!listed(membersNow(e.group), e.user)) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (auto removed = gpasswd({"-d", e.user, e.group}, left); !removed)
        return core::prefixError("cannot remove " + e.user + " from " + e.group + ": ", removed.error());
    return {};
}

core::Result<void> putBack(const Entry& e) {
    std::error_code ec;
    if (e.kind == "absent") {
        if (::unlink(e.path.c_str()) != 0 && errno != ENOENT)
            return core::errnoError(errno, "cannot remove " + e.path + ": " + std::strerror(errno));
        return {};
    }
    if (e.kind == "folder") {
        // Everything in a folder the join made came with the join.
        std::filesystem::remove_all(e.path, ec);
        if (ec) return core::errnoError(ec.value(), "cannot remove " + e.path + ": " + ec.message());
        return {};
    }
    auto bytes = fileio::readFile(folder() + "/" + std::to_string(e.number), kMaxKeptBytes);
    if (!bytes || !fileio::writeFileAtomically(e.path, *bytes, e.mode & 07777) ||
        ::chown(e.path.c_str(), e.uid, e.gid) != 0 || ::chmod(e.path.c_str(), e.mode & 07777) != 0) {
        return core::textError("cannot put back " + e.path);
    }
    return {};
}

}  // namespace

std::string folder() {
    return paths::under("/var/lib/ravaviza/join-journal");
}

bool open(const std::string& joined) {
    if (!linetext::lineSafe(joined)) return false;
    // A record opened before the domain was known (the join's profiles come first) takes it now.
    if (isOpen()) {
        return joined.empty() || !domain().value_or(std::string()).empty() ||
               fileio::writeFileAtomically(domainFile(), joined, 0600);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder()).parent_path(), ec);
    if (::mkdir(folder().c_str(), 0700) != 0 && errno != EEXIST) return false;
    return fileio::writeFileAtomically(domainFile(), joined, 0600);
}

bool isOpen() {
    struct stat st {};
    return ::lstat(domainFile().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> domain() {
    auto bytes = fileio::readFile(domainFile(), 4096);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool keep(const std::string& path) {
    if (!isOpen()) return true;
    if (path.empty() || path[0] != '/' || !linetext::lineSafe(path)) return false;
    std::vector<Entry> entries = readIndex();
    if (kept(entries, path)) return true;
    // Folders the join is about to make, outermost first, so that they go last.
    std::vector<std::string> missing;
    for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path();
         p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.insert(missing.begin(), p.string());
    }
    for (const std::string& f : missing) {
        if (!kept(entries, f) && !appendIndex("folder " + f)) return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        return appendIndex("absent " + path);
    }
    if (S_ISDIR(st.st_mode)) return true;  // a folder that was there stays; its files are kept one by one
    if (!S_ISREG(st.st_mode)) return false;
    auto bytes = fileio::readFile(path, kMaxKeptBytes);
    if (!bytes) return false;
    const size_t number = entries.size();
    if (!fileio::writeFileAtomically(folder() + "/" + std::to_string(number), *bytes, 0600)) return false;
    std::ostringstream line;
    line << "file " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << " " << st.st_gid
         << " " << number << " " << path;
    return appendIndex(line.str());
}

std::optional<std::vector<std::string>> groupMembers(const std::string& groupText, const std::string& group) {
    const std::string head = group + ":";
    size_t start = 0;
    while (start < groupText.size()) {
        size_t end = groupText.find('\n', start);
        if (end == std::string::npos) end = groupText.size();
        if (groupText.compare(start, head.size(), head) == 0) {
            // name:password:gid:member,member
            std::vector<std::string> members;
            size_t field = start;
            for (int i = 0; i < 3 && field != std::string::npos && field < end; ++i)
                field = groupText.find(':', field + 1);
            if (field == std::string::npos || field >= end) return members;
            std::istringstream list(groupText.substr(field + 1, end - field - 1));
            for (std::string member; std::getline(list, member, ',');) {
                if (!member.empty()) members.push_back(member);
            }
            return members;
        }
        start = end + 1;
    }
    return std::nullopt;
}

core::Result<void> addMember(const std::string& user, const std::string& group,
                             std::chrono::milliseconds deadline) {
    if (!plainName(user) || !plainName(group)) return core::textError("invalid user or group name\n");
    const std::optional<std::vector<std::string>> members = membersNow(group);
    if (!members) return core::textError("no group " + group + " in " + groupFile() + "\n");
    // A membership that was there stays the administrator's: it is neither added nor recorded.
    if (listed(members, user)) return {};
    if (isOpen()) {
        const std::string line = "member " + user + " " + group;
        bool recorded = false;
        for (const Entry& e : readIndex()) recorded = recorded || (e.user == user && e.group == group);
        if (!recorded && !appendIndex(line))
            return core::textError("cannot record " + user + " in " + group + " before the join\n");
    }
    return gpasswd({"-a", user, group}, deadline);
}

core::Result<void> restore() {
    if (!isOpen()) return {};
    const std::vector<Entry> entries = readIndex();
    const Clock::time_point membershipsDeadline = Clock::now() + kMembershipsDeadline;
    // Every entry gets its try; the last failure is the one told.
    core::Result<void> result;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        auto put = it->kind == "member" ? takeBack(*it, membershipsDeadline) : putBack(*it);
        if (!put) result = put;
    }
    if (!result) return result;
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    if (ec) return core::errnoError(ec.value(), "cannot remove " + folder() + ": " + ec.message());
    return {};
}

}  // namespace ravaviza::joinjournal
