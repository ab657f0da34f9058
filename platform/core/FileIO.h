// Careful file access: atomic replacement of state files, and reads of files that another
// user can write (no symlinks followed, owner and size checked).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace ravaviza::fileio {

// Writes all bytes to fd, retrying short writes and interruptions.
bool writeAll(int fd, std::span<const uint8_t> bytes);

// How far a write got: the bytes the file took and, unless it took them all, the errno error of
// the write that stopped it. A full disk can take the first part of a buffer and refuse the rest.
struct WriteProgress {
    size_t written = 0;
    core::Result<void> status;
};

// As writeAll, but says how far it got.
WriteProgress writeCounted(int fd, std::span<const uint8_t> bytes);

// Renames the entry `name` of the folder dirFd to "<asideStem>-<UTC yyyymmddHHMMSS>" (a counter
// added when that is taken), without following it and without replacing anything. For a file
// that cannot be used as it is, kept for a person to look at. Returns the new name; nothing (errno
// set) when it could not be moved.
std::optional<std::string> moveAside(int dirFd, const std::string& name, const std::string& asideStem);

// Writes bytes to a temporary file beside path, fsyncs it and renames it over path, all through
// the folder's descriptor. mode applies to the new file. Something other than a regular file at
// path (a folder, a link, a FIFO) is moved aside to "<name>.damaged-<time>" first; movedAside, when
// given, receives its new name (empty when nothing was moved). Returns false on any failure.
bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode = 0644,
                         std::string* movedAside = nullptr);
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode = 0644,
                         std::string* movedAside = nullptr);
// As writeFileAtomically without the fsyncs: readers still see the old or the new contents,
// but after a power cut the file may be empty. For bookkeeping that is rebuilt when lost and is
// rewritten often enough that two disk flushes per write would be its main cost.
bool replaceFileUnsynced(const std::string& path, std::span<const uint8_t> bytes, mode_t mode = 0644);

// Removes the temporary copies that writeFileAtomically leaves in folder when its process dies
// between creating one and renaming it ("<name>.tmp.XXXXXX"): only regular files owned by this
// user and last modified before `before`. The folder is opened once (no symlink followed) and
// every entry is examined and removed through its descriptor. Returns the number removed.
size_t removeStaleTemporaries(const std::string& folder, const timespec& before);

// The names in the folder open at dirFd, "." and ".." left out, read through a descriptor of the
// listing's own, so dirFd stays the caller's for fstatat and unlinkat.
std::vector<std::string> namesIn(int dirFd);

// What tells one version of a file from another: a file rewritten, replaced, touched or changed in
// mode or owner has another stamp. The change time is the kernel's, which no user can set.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry `name` of the folder dirFd (AT_FDCWD for a path), without following a
// link in its last component unless followLinks; a missing entry has exists false.
FileStamp stampAt(int dirFd, const std::string& name, bool followLinks = false);

// Reads a whole file of at most maxBytes; nothing when missing, unreadable or larger.
std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t maxBytes);

// Reads a file that a user may control: opened with O_NOFOLLOW, must be a regular file,
// owned by expectedOwner when given, and at most maxBytes long.
std::optional<std::vector<uint8_t>> readUserFile(const std::string& path, std::optional<uid_t> expectedOwner,
                                                 size_t maxBytes);

// What ownedOnlyBy expects at the end of the path.
enum class PathKind { Folder, File };

// Whether only root and `owner` can change what path names: every folder from "/" down, and the
// entry itself, belongs to one of them and is not writable by group or others (a sticky folder such
// as /tmp may be on the way, never at the end; a file must be regular). With followLinks a link on
// the way is followed (at most 40), judged by the folder it lies in; without, a link, "." or ".."
// fails the check. path must be absolute.
bool ownedOnlyBy(const std::string& path, PathKind kind, uid_t owner, bool followLinks);

}  // namespace ravaviza::fileio
