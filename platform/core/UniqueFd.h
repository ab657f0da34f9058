// An owned file descriptor: closed when its owner goes out of scope, moved and never copied.
// This is the one place outside the spawn child that calls close(2).
#pragma once

#include <unistd.h>

#include <cerrno>

namespace ravaviza::fileio {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership: the caller (or the library handed it) closes what is returned.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd in its place. errno is kept, so a reset
    // on the way out of a failed call leaves that call's error to be reported.
    void reset(int fd = -1) {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }
    // Closes now and says whether the close succeeded (errno set when not): for files just
    // written, where close can be the first to report a lost write. Empty closes successfully.
    [[nodiscard]] bool close() {
        const int old = release();
        return old < 0 || ::close(old) == 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace ravaviza::fileio
