// A folder below a user's home that root works in through the folder's descriptor. The folder is
// reached component by component without following links, each component a directory of that
// user, so swapping a component for a link (even in a loop, racing root) never sends root's
// reads, writes or removals elsewhere: once open, every operation is relative to the descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace ravaviza::fileio {

class UserFolder {
  public:
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // Opens home (a directory of owner, not a link) and then each component below it. Every
    // component must be a plain name and a directory of owner. With create, a missing component is
    // made (mode 0755) and, when root runs this for another user, handed to the owner. Nothing when
    // any step fails.
    static std::optional<UserFolder> open(const std::string& home, const std::vector<std::string>& components,
                                          Owner owner, bool create);

    UserFolder(UserFolder&& other) noexcept = default;
    UserFolder& operator=(UserFolder&& other) noexcept = default;

    int fd() const { return fd_.get(); }
    const Owner& owner() const { return owner_; }

    // Whether the folder holds an entry of that name (a link counts; it is not followed).
    bool contains(const std::string& name) const;
    // A regular file of the folder's owner, not a link, at most maxBytes; nothing otherwise.
    std::optional<std::vector<uint8_t>> readFile(const std::string& name, size_t maxBytes) const;
    // Writes a temporary file in the folder, syncs it, gives it to the owner (when root writes for
    // another user) and renames it over name. False, with nothing left behind, on any failure.
    [[nodiscard]] bool writeFileAtomically(const std::string& name, std::span<const uint8_t> bytes,
                                           mode_t mode) const;
    // Removes the entry name (a link is removed, never its target; a directory is refused).
    // True when an entry was removed.
    bool removeFile(const std::string& name) const;

    // Gives the folder name inside this one to the owner when root owns it (an earlier version made
    // it as root): opened without following a link, checked and changed through its own
    // descriptor, since the owner could put something else under the name in between. A folder
    // of any other account, or on another file system, is left as it is.
    struct Handover {
        enum class Outcome { Nothing, Given, Failed } outcome = Outcome::Nothing;
        uid_t previousOwner = 0;
        int error = 0;  // for Failed
    };
    Handover giveFolderToOwner(const std::string& name) const;

    // A name that stays inside a folder: not empty, not "." or "..", no "/".
    static bool plainName(const std::string& name);

  private:
    UserFolder(UniqueFd fd, Owner owner) : fd_(std::move(fd)), owner_(owner) {}
    UniqueFd fd_;
    Owner owner_;
};

}  // namespace ravaviza::fileio
