#include "ProcessWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace ravaviza::proclist {

namespace {

// An exec event of a process not yet running its new program when it is read is looked at again
// for this long before it is dropped as not one of ours.
constexpr std::chrono::seconds kPendingFor{2};
// Exec events read at one look, at most; the rest wait for the next look.
constexpr size_t kMaxEventsPerLook = 4096;
// Any user can start the watched programs, so what is held for them is bounded: a program run
// by more processes than this is answered by reading /proc at each look, and exec events past
// the pending bound count as lost, so the next look reads /proc instead.
constexpr size_t kMaxHeldPerProgram = 64;
constexpr size_t kMaxPending = 128;

std::string folderOf(const std::string& program) {
    const size_t slash = program.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : program.substr(0, slash);
}

}  // namespace

ProcessWatch::ProcessWatch(std::vector<std::string> programs)
    : ProcessWatch(std::move(programs), Options{}) {}

ProcessWatch::ProcessWatch(std::vector<std::string> programs, Options options)
    : programs_(std::move(programs)), options_(std::move(options)) {
    core::MutexLock lock(mutex_);
    std::set<std::string> folders;
    for (const std::string& program : programs_) {
        if (program.empty() || program.front() != '/') continue;
        folders.insert(folderOf(program));
        // The kernel reports an exec in the folder of the file it runs: a program that is a link
        // runs from the link's target.
        if (char* real = ::realpath(program.c_str(), nullptr)) {
            folders.insert(folderOf(real));
            std::free(real);
        }
    }
    for (const std::string& folder : folders) folders_.push_back(Folder{folder});
    if (options_.useExecEvents) {
        events_.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                      O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    }
}

std::chrono::steady_clock::time_point ProcessWatch::now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool ProcessWatch::followsExecs() const {
    core::MutexLock lock(mutex_);
    return events_.valid();
}

uint64_t ProcessWatch::walks() const {
    core::MutexLock lock(mutex_);
    return walks_;
}

ProcessWatch::Folders ProcessWatch::watchFolders() {
    Folders state;
    for (Folder& folder : folders_) {
        struct stat st {};
        if (::stat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // A program in a folder that is not there does not start; those running are held.
            folder.marked = false;
            folder.inode = 0;
            continue;
        }
        if (st.st_dev != folder.device || st.st_ino != folder.inode) {
            // A folder that appeared or was replaced: what started in it before the mark took is
            // not in the events, so /proc is read once.
            folder.marked = ::fanotify_mark(events_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC | FAN_EVENT_ON_CHILD,
                                            AT_FDCWD, folder.path.c_str()) == 0;
            folder.device = st.st_dev;
            folder.inode = st.st_ino;
            if (folder.marked) state.newlyWatched = true;
        }
        if (!folder.marked) state.unwatched = true;
    }
    return state;
}

void ProcessWatch::readEvents() {
    alignas(fanotify_event_metadata) char buffer[4096];
    size_t seen = 0;
    while (seen < kMaxEventsPerLook) {
        const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t left = n;
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            ++seen;
            // The event hands over the opened program file, which is not needed.
            const fileio::UniqueFd file(event->fd >= 0 ? event->fd : -1);
            if (event->vers != FANOTIFY_METADATA_VERSION || (event->mask & FAN_Q_OVERFLOW) != 0) {
                lostEvents_ = true;
                continue;
            }
            if (pending_.size() >= kMaxPending) {
                lostEvents_ = true;
                continue;
            }
            fileio::UniqueFd pidfd = openPidfd(event->pid);
            if (pidfd) pending_.push_back(Held{event->pid, std::move(pidfd), now()});
        }
    }
}

void ProcessWatch::walk() {
    ++walks_;
    lastWalk_ = now();
    walked_ = true;
    lostEvents_ = false;
    held_.clear();
    pending_.clear();
    const std::vector<std::vector<RunningProcess>> found = processesOfAny(programs_);
    for (size_t i = 0; i < programs_.size(); ++i) hold(programs_[i], found[i]);
}

void ProcessWatch::hold(const std::string& program, const std::vector<RunningProcess>& found) {
    auto& list = held_[program];
    list.clear();
    crowded_.erase(program);
    if (found.size() > kMaxHeldPerProgram) {
        crowded_.insert(program);
        return;
    }
    for (const RunningProcess& process : found) {
        // Held first and checked again after, so the process checked is the one held.
        fileio::UniqueFd pidfd = openPidfd(process.pid);
        if (pidfd && runningProcess(process.pid, program))
            list.push_back(Held{process.pid, std::move(pidfd), now()});
    }
}

void ProcessWatch::dropEnded() {
    for (auto& [program, list] : held_) {
        std::erase_if(list, [](const Held& h) { return pidfdEnded(h.pidfd); });
    }
}

void ProcessWatch::sortPending() {
    std::vector<Held> waiting;
    for (Held& candidate : pending_) {
        if (pidfdEnded(candidate.pidfd)) continue;
        bool sorted = false;
        for (const std::string& program : programs_) {
            if (!runningProcess(candidate.pid, program)) continue;
            sorted = true;
            if (crowded_.count(program)) break;  // looked for in /proc at each look
            auto& list = held_[program];
            const bool known =
                std::any_of(list.begin(), list.end(), [&](const Held& h) { return h.pid == candidate.pid; });
            if (known) break;
            if (list.size() >= kMaxHeldPerProgram) {
                list.clear();
                crowded_.insert(program);
                break;
            }
            list.push_back(std::move(candidate));
            break;
        }
        if (!sorted && now() - candidate.seen < kPendingFor) waiting.push_back(std::move(candidate));
    }
    pending_ = std::move(waiting);
}

void ProcessWatch::update() {
    const bool due = !walked_ || now() - lastWalk_ >= options_.fallbackWalkInterval;
    if (!events_) {
        if (due) walk();
        return;
    }
    const Folders folders = watchFolders();
    readEvents();
    // A folder the kernel will not watch (a file system without exec events) is looked for as
    // without events at all.
    if (!walked_ || folders.newlyWatched || lostEvents_ || (folders.unwatched && due)) {
        walk();
        return;
    }
    // Processes of every program that ended go now, not when their program is next looked up.
    dropEnded();
    sortPending();
}

std::vector<RunningProcess> ProcessWatch::processesOf(const std::string& program,
                                                      std::optional<uid_t> effectiveUser) {
    core::MutexLock lock(mutex_);
    if (std::find(programs_.begin(), programs_.end(), program) == programs_.end()) return {};
    update();
    // A program run by more processes than are held is looked for in /proc, and held again
    // once few enough run it.
    if (crowded_.count(program)) {
        std::vector<RunningProcess> running = processesOfAny({program}).front();
        if (running.size() > kMaxHeldPerProgram) {
            std::erase_if(running, [&](const RunningProcess& p) {
                return effectiveUser && p.effectiveUser != *effectiveUser;
            });
            return running;
        }
        hold(program, running);
    }
    std::vector<RunningProcess> found;
    auto& list = held_[program];
    for (auto it = list.begin(); it != list.end();) {
        std::optional<RunningProcess> process;
        if (!pidfdEnded(it->pidfd)) process = runningProcess(it->pid, program);
        if (!process) {
            it = list.erase(it);
            continue;
        }
        if (!effectiveUser || process->effectiveUser == *effectiveUser) found.push_back(std::move(*process));
        ++it;
    }
    return found;
}

}  // namespace ravaviza::proclist
