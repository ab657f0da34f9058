#include "PackageTrust.h"

#include <algorithm>
#include <filesystem>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"

namespace ravaviza::packagetrust {

namespace fs = std::filesystem;

namespace {

std::string rootOf(const Settings& settings) {
    std::string root = settings.root.empty() ? paths::root() : settings.root;
    return root.empty() ? "/" : root;
}

// A tool's words as one short line of printable text.
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
        if (out.size() >= 240) break;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct ToolRun {
    bool finished = false;  // ran to its end within the deadline
    int status = -1;
    std::string output, error, failure;  // failure: why it did not finish
};

ToolRun runTool(const std::vector<std::string>& argv, const Settings& settings) {
    spawn::Options options;
    options.program = argv[0];
    options.argv = argv;
    // Nothing of the caller's environment decides which gpg or keyring the check uses.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    spawn::RunLimits limits;
    limits.deadline = settings.deadline;
    limits.maxStreamBytes = 64 * 1024;
    spawn::RunResult r = spawn::run(options, limits);
    ToolRun out;
    out.output = std::move(r.output);
    out.error = std::move(r.error);
    const std::string name = fs::path(argv[0]).filename().string();
    if (!r.started())
        out.failure = "cannot run " + name + " (errno " + std::to_string(r.spawnError) + ")";
    else if (r.timedOut)
        out.failure =
            name + " did not finish within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.deadline).count()) +
            " s";
    else if (!r.waitStatus)
        out.failure = name + " could not be waited for";
    else {
        out.finished = true;
        out.status = spawn::exitStatusFromWait(*r.waitStatus);
    }
    return out;
}

// debsig-verify's exit statuses, as its manual gives them.
std::string signatureFault(int status) {
    switch (status) {
        case 10:
            return "it is not signed";
        case 11:
        case 12:
            return "it is signed with a key that is not the organisation's";
        case 13:
            return "its signature does not verify";
        default:
            return "debsig-verify failed with status " + std::to_string(status);
    }
}

}  // namespace

std::vector<std::string> productPolicies(const Settings& settings) {
    std::vector<std::string> found;
    const fs::path policies = fs::path(rootOf(settings)) / "etc/debsig/policies";
    std::error_code ec;
    for (fs::directory_iterator it(policies, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path policy = it->path() / (settings.packageName + ".pol");
        if (fs::is_regular_file(policy, ec)) found.push_back(policy.string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

Verdict verify(const std::string& package, const Settings& settings) {
    const std::string root = rootOf(settings);
    if (productPolicies(settings).empty())
        return {false, "no organisation key is configured (no " +
                           (fs::path(root) / "etc/debsig/policies").string() + "/*/" + settings.packageName +
                           ".pol)"};
    // debsig-verify takes no "--": a relative name must not read as an option.
    const std::string file = package.starts_with("/") ? package : "./" + package;
    ToolRun sig =
        runTool({settings.debsigVerify, "--root", root, "--use-policy", settings.packageName + ".pol", file},
                settings);
    if (!sig.finished) return {false, sig.failure};
    if (sig.status != 0) {
        std::string said = oneLine(sig.error.empty() ? sig.output : sig.error);
        return {false, signatureFault(sig.status) + (said.empty() ? "" : " (" + said + ")")};
    }
    auto control = [&](const char* name, std::string* value) -> std::optional<Verdict> {
        ToolRun field = runTool({settings.dpkgDeb, "--field", "--", file, name}, settings);
        if (!field.finished) return Verdict{false, field.failure};
        if (field.status != 0)
            return Verdict{false, "its control fields cannot be read (" + oneLine(field.error) + ")"};
        *value = field.output;
        while (!value->empty() && (value->back() == '\n' || value->back() == ' ')) value->pop_back();
        return std::nullopt;
    };
    std::string name;
    if (auto failed = control("Package", &name)) return *failed;
    if (name != settings.packageName)
        return {false, "it is the package \"" + oneLine(name) + "\", not \"" + settings.packageName + "\""};
    if (!settings.version.empty()) {
        std::string version;
        if (auto failed = control("Version", &version)) return *failed;
        if (version != settings.version)
            return {false,
                    "it is version \"" + oneLine(version) + "\", not \"" + oneLine(settings.version) + "\""};
    }
    return {true, ""};
}

}  // namespace ravaviza::packagetrust
