// The peak and settled anonymous memory of storing a policy list, each count in a process of its
// own. The replies take the daemon's path: URL-encoded bytes as the link receives them, decoded in
// place, parsed by the reply classes and handed to the reply dispatcher over a real policy
// database; every content request the dispatcher posts is answered until none follows, and the
// policy runner and the report service are vended by a child process. After a warm-up round of two
// policies the resident high-water mark is reset (/proc/self/clear_refs); the peak is that mark
// less the file-backed pages, the settled figure the anonymous pages once the peers are told and
// the allocator has given back what the link gives back after a large reply.
//   bench_policy_peak                 10,000 and 100,000 policies, a table with the ratios
//   bench_policy_peak N               one count, one JSON line
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/command/ZemCMDManager.h"
#include "daemon/messages/ZemResponses.h"
#include "daemon/policy/ZemClientFMDB.h"
#include "daemon/reply/ZemReplyDispatcher.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "platform/ipc/NamedConnection.h"
#include "proto/ZemUrlEncode.h"
#include "proto/tests/WireBuilder.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TempRoot.h"

extern char** environ;

namespace ravaviza {

namespace {

using hollin::ZemClientFMDB;
using hollin::ZemIPCManager;
using hollin::ZemReplyDispatcher;
using testwire::appendField;
using testwire::appendVarint;
using zem::ZemUrlEncode;

constexpr int64_t kBase = int64_t{1} << 32;
// What the link gives back to the system after a reply of this size (ZemSocketReadManager).
constexpr size_t kTrimAfterBytes = 1u << 20;

using testsupport::statusKiB;

// The reply as the server sends it, written straight into the bytes the link receives (the
// URL-encoded root with a head and the typed reply of `count` items), so the bench holds no copy of
// its own beside them.
std::vector<uint8_t> receivedReply(int32_t action, int extension, int64_t count,
                                   const std::function<std::string(int64_t)>& item) {
    size_t list = 0;
    for (int64_t i = 0; i < count; ++i) {
        std::string field;
        appendField(field, 1, item(i));
        list += field.size();
    }
    std::string head;
    appendVarint(head, 1 << 3);
    appendVarint(head, static_cast<uint64_t>(action));
    appendVarint(head, 11 << 3);
    appendVarint(head, 0);
    std::string typed;
    appendVarint(typed, static_cast<uint64_t>(extension) << 3 | 2);
    appendVarint(typed, list);
    std::string prefix;
    appendField(prefix, 1, head);
    appendVarint(prefix, 3 << 3 | 2);
    appendVarint(prefix, typed.size() + list);
    prefix += typed;
    std::vector<uint8_t> out;
    auto append = [&out](const std::string& raw) {
        const std::string text = ZemUrlEncode::urlencodWithData(std::string_view(raw));
        out.insert(out.end(), text.begin(), text.end());
    };
    append(prefix);
    for (int64_t i = 0; i < count; ++i) {
        std::string field;
        appendField(field, 1, item(i));
        append(field);
    }
    return out;
}

std::string idItem(int64_t id, int64_t version) {
    std::string item;
    appendVarint(item, 1 << 3);
    appendVarint(item, static_cast<uint64_t>(id));
    appendVarint(item, 2 << 3);
    appendVarint(item, static_cast<uint64_t>(version));
    return item;
}

// A policy as a management server sends one: module, run cycle, deadline and a small rule set.
std::string contentItem(int64_t id, int64_t version) {
    std::string item = idItem(id, version);
    const std::string content =
        R"({"module":"usb","runcycle":600,"deadline":"2030-12-31 23:59:59","md5":"",)"
        R"("content":{"rules":[{"path":"/usr/bin/example","action":"deny"}],"interval":30,"n":)" +
        std::to_string(id) + "}}";
    appendField(item, 3, content);
    return item;
}

struct Run {
    std::vector<archive::Value> posted;
    size_t requests = 0;
};

// The link's part: the received bytes decoded in place, parsed, handed on, trimmed after a large
// reply.
template <typename Response>
void deliver(ZemReplyDispatcher& dispatcher, std::vector<uint8_t> bytes) {
    const bool large = bytes.size() >= kTrimAfterBytes;
    ZemUrlEncode::urldecodeInPlace(bytes);
    {
        Response response(std::move(bytes));
        if (!response.parseData()) {
            std::fprintf(stderr, "reply refused: %s\n", response.limitNote().c_str());
            std::exit(3);
        }
        dispatcher.handleResponse(response);
    }
    if (large) ::malloc_trim(0);
    // The next reply comes a write tick (3 s) later at the soonest: the peers have been told by then.
    dispatcher.waitForPeers();
}

void storeList(ZemReplyDispatcher& dispatcher, Run& run, int64_t count, int64_t version) {
    ++run.requests;
    deliver<hollin::ZemCommPoliceIDResponse>(
        dispatcher, receivedReply(5001, ZemV5Root::policyIdgetMsgRspBody.number(), count,
                                  [version](int64_t i) { return idItem(kBase + i, version); }));
    for (size_t next = 0; next < run.posted.size(); ++next) {
        std::vector<int64_t> ids;
        if (const archive::Array* asked = run.posted[next].array())
            for (const archive::Value& id : *asked) ids.push_back(id.integer().value_or(0));
        run.posted[next] = archive::Null{};
        ++run.requests;
        deliver<hollin::ZemPoliceContentResponse>(
            dispatcher,
            receivedReply(5002, ZemV5Root::policyContGetMsgRspBody.number(), int64_t(ids.size()),
                          [&ids, version](int64_t i) { return contentItem(ids[size_t(i)], version); }));
    }
    run.posted.clear();
    run.posted.shrink_to_fit();
}

// The policy runner and the report service: they take every call and keep nothing.
pid_t startPeers() {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Ends with the measuring process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto discard = [](const archive::Array&) -> std::optional<archive::Value> { return std::nullopt; };
    ipc::VendedObject runner;
    runner.add("executePolicy:", discard);
    ipc::VendedObject bus;
    bus.add("reportGetPolicyState:", discard);
    auto a = ipc::NamedConnection::vend(ZemIPCManager::kPolicyRunConnection, std::move(runner));
    auto b = ipc::NamedConnection::vend(ZemIPCManager::kBusConnection, std::move(bus));
    for (;;) ::pause();
}

int measure(int64_t count) {
    testsupport::TempRoot root("policy_peak");
    const pid_t peers = startPeers();
    common::ZemCMDManager commands(root.path() + "/cmd.archive");
    commands.initialCMD();
    ZemClientFMDB db(root.path() + "/RavAviza.sqlite");
    ZemIPCManager::Options options;
    options.startApp = [](const std::string&, const std::vector<std::string>&) {};
    ZemIPCManager ipc(options);
    Run run;
    ZemReplyDispatcher::Environment env;
    env.commands = &commands;
    env.database = &db;
    env.peers = &ipc;
    env.post = [&run](const std::string& name, archive::Value object) {
        if (name == "start_getpolicycontent_notification") run.posted.push_back(std::move(object));
    };
    ZemReplyDispatcher dispatcher(env);

    // Warm-up: the connections to the peers, the statements, the schema's classes.
    storeList(dispatcher, run, 2, 1);
    run.requests = 0;
    ::malloc_trim(0);
    const long before = statusKiB("RssAnon");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const auto started = std::chrono::steady_clock::now();
    storeList(dispatcher, run, count, 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = statusKiB("VmHWM") - statusKiB("RssFile") - statusKiB("RssShmem");
    ::malloc_trim(0);
    const long settled = statusKiB("RssAnon");
    const size_t stored = db.getAllPolicyIds().value_or(std::vector<int64_t>{}).size();
    ::kill(peers, SIGKILL);
    ::waitpid(peers, nullptr, 0);
    nlohmann::json out = {{"policies", count},     {"stored", stored},     {"requests", run.requests},
                          {"seconds", seconds},    {"before_kib", before}, {"peak_kib", peak},
                          {"settled_kib", settled}};
    std::printf("%s\n", out.dump().c_str());
    return stored == static_cast<size_t>(count) ? 0 : 2;
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (argc > 1) return measure(std::atoll(argv[1]));
    std::printf("%-10s %8s %9s %11s %10s %12s %8s %12s\n", "policies", "stored", "requests", "before MiB",
                "peak MiB", "settled MiB", "ratio", "rise MiB");
    int status = 0;
    for (const char* count : {"10000", "100000"}) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        char* child[] = {argv[0], const_cast<char*>(count), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, child, environ) != 0) return 1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        const auto r = nlohmann::json::parse(text, nullptr, false);
        if (r.is_discarded() || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
            std::printf("%-10s failed: %s\n", count, text.c_str());
            status = 1;
            continue;
        }
        const double mib = 1024.0;
        const double peak = r["peak_kib"].get<double>(), settled = r["settled_kib"].get<double>();
        std::printf("%-10s %8zu %9zu %11.1f %10.1f %12.1f %7.2fx %12.1f\n", count, r["stored"].get<size_t>(),
                    r["requests"].get<size_t>(), r["before_kib"].get<double>() / mib, peak / mib,
                    settled / mib, peak / settled, (peak - r["before_kib"].get<double>()) / mib);
    }
    return status;
}
