// The package tests' root: a temporary filesystem root whose dpkg database knows this machine's
// packages (a copy of its status file, so the package's Depends: hold there) and nothing else of
// it, our launchd running there, and the packages make_packages.sh built for this test run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "InstalledTreeSupport.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempRoot.h"

namespace ravaviza::installtest {

// The package the fixture built from the tree (folder "" ), the next version ("next") or the one
// with a server list ("servers").
inline fs::path builtPackage(const std::string& folder = "") {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(PACKAGES_DIR) / folder, ec)) {
        if (entry.path().extension() == ".deb") return entry.path();
    }
    return {};
}

inline std::string packageField(const fs::path& deb, const std::string& field) {
    RunResult r = run({"/usr/bin/dpkg-deb", "-f", deb.string(), field}, baseEnvironment());
    std::string v = r.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

// The stanzas of a dpkg status file whose package is fully installed, without pending triggers, so
// dpkg in the copy has nothing of this machine's to finish.
inline std::string installedStanzas(const std::string& status) {
    std::string out;
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find("\n\n", pos);
        if (end == std::string::npos) end = status.size();
        const std::string stanza = status.substr(pos, end - pos);
        pos = end + 2;
        if (stanza.find("\nStatus: install ok installed") == std::string::npos) continue;
        std::string kept;
        size_t line = 0;
        while (line < stanza.size()) {
            size_t eol = stanza.find('\n', line);
            if (eol == std::string::npos) eol = stanza.size();
            const std::string text = stanza.substr(line, eol - line);
            line = eol + 1;
            if (text.starts_with("Triggers-")) continue;
            kept += text + "\n";
        }
        out += kept + "\n";
    }
    return out;
}

class PackageRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        const fs::path admin = root_.file("var/lib/dpkg");
        for (const char* dir : {"info", "updates", "triggers"}) fs::create_directories(admin / dir);
        testsupport::writeFile(admin / "status",
                               installedStanzas(testsupport::readText("/var/lib/dpkg/status")));
        testsupport::writeFile(admin / "available", "");
        before_ = listing();
        guard_ = std::make_unique<testsupport::EnvGuard>(std::vector<std::string>{"RAVAVIZA_ROOT"});
        ::setenv("RAVAVIZA_ROOT", root_.path().c_str(), 1);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "launchd log:\n" << testsupport::readText(root_.file("launchd.log"));
            std::cerr << "daemon log:\n"
                      << testsupport::readText(paths::daemonLogsFolder() + "/Hollin-Info-1.log");
        }
        stopLaunchd(launchd_);
        endProcessesOfRoot(root_.path());
        guard_.reset();
    }

    // A first install as on a machine: dpkg unpacks the package, systemd would start the
    // supervisor's unit (here the test starts the installed supervisor), then dpkg configures it
    // and the postinst runs the daemon's installer. Empty when it went well, else what failed.
    std::string installFirst(const fs::path& deb) {
        RunResult r = dpkg({"--unpack", deb.string()});
        if (r.status != 0) return "dpkg --unpack: " + r.output;
        launchd_ = startLaunchd(root_.path());
        if (!testsupport::eventually([&] { return launchdAnswers(root_.path()); }, 30s))
            return "launchd did not answer: " + testsupport::readText(root_.file("launchd.log"));
        r = dpkg({"--configure", "ravaviza"});
        if (r.status != 0) return "dpkg --configure: " + r.output;
        return "";
    }

    // The product's installer stand-in, as the upgrade app runs it: dpkg into this root.
    RunResult install(const fs::path& deb) {
        return run({INSTALLER_EXECUTABLE, "-pkg", deb.string(), "-target", "/"},
                   productEnvironment(root_.path()), 240s);
    }
    RunResult dpkg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/dpkg", "--root=" + root_.path(), "--force-script-chrootless"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, productEnvironment(root_.path()), 240s);
    }
    // The version dpkg records for the product in this root; empty when none is installed.
    std::string installedVersion() {
        RunResult r = run({"/usr/bin/dpkg-query", "--admindir=" + root_.file("var/lib/dpkg"), "-W", "-f",
                           "${db:Status-Abbrev}${Version}", "ravaviza"},
                          baseEnvironment());
        if (r.status != 0 || !r.output.starts_with("ii ")) return "";
        return r.output.substr(3);
    }

    // Every path under the root, relative to it, but dpkg's own database, the supervisor's log and
    // the system folders around the product's runtime folder.
    std::set<std::string> listing() const {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root_.path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = fs::relative(it->path(), root_.path()).string();
            if (rel == "var/lib/dpkg") {
                it.disable_recursion_pending();
                continue;
            }
            // Folders every machine has; what the product puts in them counts.
            if (rel == "var" || rel == "var/lib" || rel == "var/run") continue;
            if (rel == "launchd.log") continue;
            out.insert(rel);
        }
        return out;
    }

    // What is in after and not in before, and the other way round, one path a line.
    static std::string difference(const std::set<std::string>& before, const std::set<std::string>& after) {
        std::string text;
        for (const auto& p : after)
            if (!before.count(p)) text += "  + " + p + "\n";
        for (const auto& p : before)
            if (!after.count(p)) text += "  - " + p + "\n";
        return text;
    }

    testsupport::TempFolder root_{"rav-package", 0755};
    std::set<std::string> before_;
    pid_t launchd_ = -1;
    std::unique_ptr<testsupport::EnvGuard> guard_;
};

}  // namespace ravaviza::installtest
