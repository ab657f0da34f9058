// An organisation's signing key made for a test: gpg in a temporary GNUPGHOME (never a key of the
// repository), packages signed with it the way the organisation signs (debsigs origin signature),
// and the policy and keyring that trust it laid out under a product root by the same script the
// build uses for the organisation's key.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"

namespace ravaviza::upgradetest {

class SigningKey {
  public:
    explicit SigningKey(const std::string& name) : home_("signing-key", 0700) {
        const std::string home = home_.path();
        // debsigs signs through `gpg --openpgp`, whose SHA-1 default today's gpg refuses to verify.
        testsupport::writeFile(home_.file("gpg.conf"), "personal-digest-preferences SHA512\n");
        made_ = run({"/usr/bin/gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                     name + " <upgrades@example.invalid>", "ed25519", "sign", "never"}) &&
                run({"/usr/bin/gpg", "--batch", "--output", publicKey(), "--export"});
    }
    ~SigningKey() { run({"/usr/bin/gpgconf", "--homedir", home_.path(), "--kill", "all"}); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    bool made() const { return made_; }
    std::string publicKey() const { return home_.file("public.gpg"); }
    // Adds the origin signature to the package file.
    bool sign(const std::filesystem::path& deb) const {
        return run({"/usr/bin/debsigs", "--sign=origin", deb.string()});
    }
    // Lays out <root>/etc/debsig/policies/<KEYID>/<package>.pol and its keyring.
    bool trustUnder(const std::filesystem::path& root, const std::string& package) const {
        return run({"/bin/sh", UPGRADE_DEBSIG_FILES, publicKey(), root.string(), package});
    }
    const std::string& failure() const { return failure_; }

  private:
    bool run(std::vector<std::string> argv) const {
        spawn::Options options;
        options.program = argv[0];
        options.argv = std::move(argv);
        options.environment =
            std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C", "GNUPGHOME=" + home_.path()};
        spawn::RunLimits limits;
        limits.deadline = std::chrono::seconds(60);
        spawn::RunResult r = spawn::run(options, limits);
        if (r.waitStatus && spawn::exitStatusFromWait(*r.waitStatus) == 0) return true;
        failure_ += options.argv[0] + ": " + r.error + "\n";
        return false;
    }

    testsupport::TempFolder home_;
    bool made_ = false;
    mutable std::string failure_;
};

}  // namespace ravaviza::upgradetest
