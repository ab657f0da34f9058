// profiles: installs (-I -F PATH) and removes (-R -p IDENTIFIER) configuration profiles as
// NetworkManager connections; with -U USER, the profile of that user, whose connections only that
// user may use. Exit status 0 on success; errors on standard error.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "ProfileStore.h"
#include "platform/tools/ToolMain.h"

namespace ravaviza {

namespace {

constexpr const char* kUsage = "usage: profiles -I -F PATH [-U USER] | profiles -R -p IDENTIFIER [-U USER]\n";

struct Command {
    char action = 0;  // 'I' or 'R'
    std::optional<std::string> path, identifier, user;
};

// The options in any order, each once: an action, and a value after each of -F, -p and -U.
std::optional<Command> parse(int argc, char** argv) {
    Command c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-I" || a == "-R") {
            if (c.action) return std::nullopt;
            c.action = a[1];
            continue;
        }
        std::optional<std::string>* slot = a == "-F"   ? &c.path
                                           : a == "-p" ? &c.identifier
                                           : a == "-U" ? &c.user
                                                       : nullptr;
        if (slot == nullptr || slot->has_value() || i + 1 >= argc) return std::nullopt;
        *slot = argv[++i];
    }
    if (c.action == 'I' && c.path && !c.identifier) return c;
    if (c.action == 'R' && c.identifier && !c.path) return c;
    return std::nullopt;
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (auto answered = tooling::answerHelpOrVersion(argc, argv, "profiles", kUsage)) return *answered;
    std::optional<Command> command = parse(argc, argv);
    if (!command) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "profiles: must run as root\n");
        return 77;
    }
    const std::string user = command->user.value_or("");
    if (command->user && !profiles::validUserName(user)) {
        std::fprintf(stderr, "profiles: not a user of this machine\n");
        return 1;
    }
    profiles::Outcome outcome = command->action == 'I' ? profiles::installProfile(*command->path, user)
                                                       : profiles::removeProfile(*command->identifier, user);
    if (!outcome.ok) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
