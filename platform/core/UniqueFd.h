// An owned file descriptor: closed when its owner goes out of scope, moved and never copied.
#pragma once

#include <unistd.h>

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
    // Gives up ownership: the caller closes what is returned.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd in its place.
    void reset(int fd = -1) {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0) ::close(old);
    }

  private:
    int fd_ = -1;
};

}  // namespace ravaviza::fileio
