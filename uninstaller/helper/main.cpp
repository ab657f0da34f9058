// Wendle: the uninstaller's privileged helper, started by launchd when the uninstaller connects.
#include "Helper.h"
#include "common/logger/FaultHandler.h"
#include "contract/JobLabels.h"
#include "helpers/EmbeddedPlist.h"
#include "helpers/HelperMain.h"

namespace ravaviza {

HELPERSCAFFOLD_EMBED_PLISTS(RAVAVIZA_UNINSTALL_HELPER_LABEL, WENDLE_VERSION,
                            RAVAVIZA_UNINSTALL_APP_IDENTIFIER);

}  // namespace ravaviza

int main() {
    using namespace ravaviza;
    common::installFaultHandler();
    return helperscaffold::runHelperMain(wendle::Helper::sharedInstance());
}
