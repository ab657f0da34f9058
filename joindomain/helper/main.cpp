// Sorrel: the domain-join helper program, started by launchd when the domain-join app connects.
#include "Sorrel.h"
#include "common/logger/FaultHandler.h"
#include "contract/JobLabels.h"
#include "helpers/EmbeddedPlist.h"
#include "helpers/HelperMain.h"

namespace ravaviza {

HELPERSCAFFOLD_EMBED_PLISTS(RAVAVIZA_DOMAIN_JOIN_HELPER_LABEL, SORREL_VERSION,
                            RAVAVIZA_DOMAIN_JOIN_APP_IDENTIFIER);

}  // namespace ravaviza

int main() {
    using namespace ravaviza;
    common::installFaultHandler();
    static sorrel::Sorrel helper;
    return helperscaffold::runHelperMain(helper);
}
