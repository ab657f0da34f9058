#include "HelperIdentity.h"

#include "contract/JobLabels.h"

namespace ravaviza::helperscaffold {

const HelperIdentity& domainJoinIdentity() {
    static const HelperIdentity identity{
        contract::kDomainJoinHelperLabel,
        contract::kDomainJoinAppIdentifier,
        "Ducene start to run!",
        "com.velmora.RavAviza.ducene.logger",
        "Logs/RavAviza/v5/Logs",
        "Ducene-Logger",
        "Sorrel",
    };
    return identity;
}

const HelperIdentity& uninstallIdentity() {
    static const HelperIdentity identity{
        contract::kUninstallHelperLabel, contract::kUninstallAppIdentifier,
        "Wendle start to run.",          "com.velmora.RavAviza.uninstaller.logger",
        "Logs/RavAvizaUninstaller",      "RavAvizaUninstaller-Logger",
        "RavAvizaInstallerHelper",
    };
    return identity;
}

}  // namespace ravaviza::helperscaffold
