#include "JobDescription.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/archive/Plist.h"
#include "platform/core/LineText.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::launchd {

namespace {

core::ErrorValue fail(std::string text) {
    return core::textError(std::move(text));
}

core::Result<void> readString(const archive::Dictionary& d, const char* key, std::string& out) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    const std::string* s = it->second.string();
    if (!s) return fail(std::string(key) + " must be a string");
    out = *s;
    return {};
}

core::Result<void> readBool(const archive::Dictionary& d, const char* key, bool& out) {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (!it->second.isBool()) return fail(std::string(key) + " must be a boolean");
    out = *it->second.boolean();
    return {};
}

}  // namespace

std::vector<std::string> JobDescription::argv() const {
    if (programArguments.empty()) return {program};
    return programArguments;
}

core::Result<JobDescription> jobDescriptionFromPlist(const archive::Value& plist) {
    const archive::Dictionary* d = plist.dictionary();
    if (!d) {
        return fail("the property list is not a dictionary");
    }
    JobDescription job;
    for (auto read :
         {readString(*d, "Label", job.label), readString(*d, "Program", job.program),
          readBool(*d, "RunAtLoad", job.runAtLoad), readBool(*d, "KeepAlive", job.keepAlive),
          readBool(*d, "Disabled", job.disabled), readString(*d, "StandardOutPath", job.standardOutPath),
          readString(*d, "StandardErrorPath", job.standardErrorPath),
          readString(*d, "WorkingDirectory", job.workingDirectory),
          readString(*d, "UserName", job.userName)}) {
        if (!read) return read.error();
    }
    if (const archive::Value* throttle = plist.find("ThrottleInterval")) {
        // launchd writes it as an integer; a real is taken as well. At most an hour, as the
        // supervisor's own default.
        std::optional<double> seconds =
            throttle->isInteger() || throttle->isReal() ? throttle->real() : std::nullopt;
        if (!seconds || !(*seconds >= 0.0) || *seconds > 3600.0) {
            return fail("ThrottleInterval must be a number of seconds from 0 to 3600");
        }
        job.throttleInterval = *seconds;
    }
    if (job.label.empty()) {
        return fail("no Label");
    }
    // The label is a line of the supervisor's job records.
    if (!linetext::lineSafe(job.label)) {
        return fail("Label must be one line of text");
    }
    if (const archive::Value* args = plist.find("ProgramArguments")) {
        const archive::Array* a = args->array();
        if (!a) {
            return fail("ProgramArguments must be an array of strings");
        }
        for (const archive::Value& v : *a) {
            if (!v.string()) {
                return fail("ProgramArguments must be an array of strings");
            }
            job.programArguments.push_back(*v.string());
        }
    }
    if (job.program.empty() && (job.programArguments.empty() || job.programArguments.front().empty())) {
        return fail("neither Program nor ProgramArguments names a program");
    }
    if (const archive::Value* env = plist.find("EnvironmentVariables")) {
        const archive::Dictionary* e = env->dictionary();
        if (!e) {
            return fail("EnvironmentVariables must be a dictionary of strings");
        }
        for (const auto& [name, value] : *e) {
            // A name with '=' would smuggle a second variable into the environment block.
            if (!value.string() || name.empty() || name.find('=') != std::string::npos) {
                return fail("EnvironmentVariables must be a dictionary of strings");
            }
            job.environmentVariables[name] = *value.string();
        }
    }
    if (const archive::Value* services = plist.find("MachServices")) {
        const archive::Dictionary* names = services->dictionary();
        if (!names) {
            return fail("MachServices must be a dictionary");
        }
        for (const auto& [name, value] : *names) {
            // true, or a dictionary of per-name options, registers the name; false leaves it out.
            if (name.empty() || !(value.isBool() || value.dictionary())) {
                return fail("MachServices must map service names to true");
            }
            if (!value.isBool() || *value.boolean()) job.machServices.push_back(name);
        }
    }
    return job;
}

core::Result<JobDescription> readJobFile(const std::string& path) {
    constexpr size_t kMaxBytes = 1u << 20;
    // The checks are made on the opened file itself, so the file cannot be swapped between a
    // check and the read.
    fileio::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return errno == ELOOP ? fail("job file is a symbolic link") : core::errnoError(errno);
    }
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return core::errnoError(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("job file is not a regular file");
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return fail("job file is not owned by root (owner uid " + std::to_string(st.st_uid) + ")");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return fail("job file is writable by group or others");
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
        return fail("Invalid property list: file too large");
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return core::errnoError(errno);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > kMaxBytes) {
            return fail("Invalid property list: file too large");
        }
    }
    auto plist = archive::parsePlist(bytes);
    if (!plist) return fail("Invalid property list: " + plist.error().failureReason);
    auto job = jobDescriptionFromPlist(*plist);
    if (!job) return fail("Invalid job: " + job.error().failureReason);
    job->path = path;
    return job;
}

}  // namespace ravaviza::launchd
