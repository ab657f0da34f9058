#include "TlsTrust.h"

#include <sys/stat.h>

#include "common/logger/LogSink.h"
#include "platform/archive/Plist.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using common::processLog;

namespace {

constexpr long kMaxCAFileBytes = 1 << 20;

}  // namespace

std::string TlsTrust::organizationCAFile() {
    return paths::machineSupportFolder() + "/OrganizationCA.pem";
}

std::string TlsTrust::settingsFile() {
    return paths::machineSupportFolder() + "/TLSSettings.plist";
}

TlsTrust TlsTrust::current() {
    TlsTrust trust;
    struct stat st {};
    // Only files root owns and others cannot write count: they widen what the client trusts.
    auto adminFile = [&st](const std::string& path) {
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxCAFileBytes;
    };
    if (adminFile(organizationCAFile())) trust.caFile_ = organizationCAFile();
    if (adminFile(settingsFile())) {
        if (auto settings = archive::readPlistFile(settingsFile())) {
            if (const auto* dict = settings->dictionary()) {
                if (auto it = dict->find("AllowUnverifiedServers"); it != dict->end()) {
                    trust.allowUnverified_ = it->second.boolean().value_or(false);
                }
            }
        }
    }
    return trust;
}

void TlsTrust::apply(hux::transfer::Request& request) const {
    if (allowUnverified_) {
        request.tls = hux::transfer::Tls::Unverified;
        if (request.url.rfind("https:", 0) == 0) {
            processLog().writeLog("TLS verification is off for " + request.url +
                                  ": the server's certificate is not checked");
        }
        return;
    }
    request.tls = hux::transfer::Tls::Verify;
    request.caFile = caFile_;
}

}  // namespace ravaviza
