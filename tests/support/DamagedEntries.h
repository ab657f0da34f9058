// Damaged state for tests: an entry put where a file belongs (a folder holding a file, a link to
// a victim, a FIFO), a pid of no running process, and counting a line in a log.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempRoot.h"

namespace ravaviza::testsupport {

enum class Damage { Folder, Link, Fifo };

// Puts the damage at path, replacing what is there: a folder holding "kept" (text "kept"), a
// link to victim, or a FIFO. False when it could not.
inline bool plantDamage(Damage damage, const std::filesystem::path& at, const std::filesystem::path& victim) {
    std::error_code ec;
    std::filesystem::remove(at, ec);
    switch (damage) {
        case Damage::Folder:
            std::filesystem::create_directories(at, ec);
            writeFile(at / "kept", "kept");
            return std::filesystem::is_directory(at);
        case Damage::Link:
            std::filesystem::create_symlink(victim, at, ec);
            return !ec;
        case Damage::Fifo:
            return ::mkfifo(at.c_str(), 0600) == 0;
    }
    return false;
}

// A pid that no process has: a child that ended and was reaped.
inline pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// How often what occurs in text.
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace ravaviza::testsupport
