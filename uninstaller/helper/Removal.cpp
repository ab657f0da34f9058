#include "Removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/LineText.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::wendle {

namespace {

// Depth beyond which a tree is not descended (a folder chain this deep is not the product's).
constexpr int kMaxDepth = 256;

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The last level's folder, or invalid with errno set.
fileio::UniqueFd openParent(const TreeLocation& location) {
    if (location.start.empty() || location.start[0] != '/') {
        errno = ENOENT;
        return fileio::UniqueFd();
    }
    fileio::UniqueFd fd(::open(location.start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& level : location.levels) {
        if (!fd.valid()) break;
        if (!plainName(level)) {
            errno = EINVAL;
            return fileio::UniqueFd();
        }
        fd = fileio::UniqueFd(
            ::openat(fd.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

// What could not be removed. A user can make as many entries as their disk holds, each with a
// path up to the depth limit long and any bytes in its names: the text keeps the first lines,
// each path cut and escaped to one line, then a count.
class Errors {
  public:
    void cannotRemove(const std::string& path, int err) {
        if (lines_ == kMaxLines) {
            ++more_;
            return;
        }
        text_ += "rm: cannot remove '" + linetext::shown(linetext::clipped(path, kMaxPathBytes)) +
                 "': " + std::strerror(err) + "\n";
        ++lines_;
    }
    bool empty() const { return lines_ == 0; }
    std::string text() const {
        if (more_ == 0) return text_;
        return text_ + "rm: " + std::to_string(more_) + " more entries could not be removed\n";
    }

  private:
    static constexpr size_t kMaxLines = 20;
    static constexpr size_t kMaxPathBytes = 512;
    std::string text_;
    size_t lines_ = 0;
    size_t more_ = 0;
};

// Removes name in the folder dirFd and everything below it.
void removeAt(int dirFd, const std::string& name, const std::string& path, int depth, Errors& error) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) error.cannotRemove(path, errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxDepth) {
            error.cannotRemove(path, ELOOP);
            return;
        }
        fileio::UniqueFd folder(
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) {
            error.cannotRemove(path, errno);
            return;
        }
        fileio::UniqueFd listFd(::dup(folder.get()));
        DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
        if (!dir) {
            error.cannotRemove(path, errno);
            return;
        }
        (void)listFd.release();  // the stream owns it now
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") names.push_back(std::move(child));
        }
        ::closedir(dir);
        for (const std::string& child : names)
            removeAt(folder.get(), child, path + "/" + child, depth + 1, error);
    }
    if (::unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        error.cannotRemove(path, errno);
}

}  // namespace

std::string TreeLocation::path() const {
    std::string text = start;
    for (const std::string& level : levels) text += "/" + level;
    return text + "/" + name;
}

TreeLocation locationOf(const std::string& absolutePath) {
    std::string path = absolutePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", {}, path};
    return {slash == 0 ? "/" : path.substr(0, slash), {}, path.substr(slash + 1)};
}

bool treeExists(const TreeLocation& location) {
    if (!plainName(location.name)) return false;
    fileio::UniqueFd parent = openParent(location);
    struct stat st {};
    return parent.valid() && ::fstatat(parent.get(), location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

helperscaffold::CommandResult removeTree(const TreeLocation& location) {
    helperscaffold::CommandResult result;
    Errors errors;
    if (!plainName(location.name)) {
        errors.cannotRemove(location.path(), EINVAL);
    } else {
        fileio::UniqueFd parent = openParent(location);
        if (parent.valid()) {
            removeAt(parent.get(), location.name, location.path(), 0, errors);
        } else if (errno != ENOENT) {
            errors.cannotRemove(location.path(), errno);
        }
    }
    result.error = errors.text();
    result.status = errors.empty() ? 0 : 1;
    return result;
}

bool removeEmptyFolder(const TreeLocation& location) {
    if (!plainName(location.name)) return false;
    fileio::UniqueFd parent = openParent(location);
    // Refused for a link (not a folder) and for a folder that holds anything.
    return parent.valid() && ::unlinkat(parent.get(), location.name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace ravaviza::wendle
