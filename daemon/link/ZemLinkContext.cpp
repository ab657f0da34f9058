#include "ZemLinkContext.h"

#include "common/command/ZemCMDManager.h"
#include "common/server/ZemServerConfig.h"
#include "platform/core/NoDestructor.h"
#include "platform/paths/Paths.h"
#include "proto/RefusedReplies.h"

namespace ravaviza {

using common::ZemCMDManager;
using common::ZemServerConfig;

namespace hollin {

const dispatch::Clock& ZemLinkContext::theClock() const {
    return clock ? *clock : dispatch::Clock::system();
}

ZemServerConfig& ZemLinkContext::theServerConfig() const {
    return serverConfig ? *serverConfig : ZemServerConfig::sharedInstance();
}

ZemCMDManager& ZemLinkContext::theCmdManager() const {
    return cmdManager ? *cmdManager : ZemCMDManager::sharedInstance();
}

zem::RefusedReplies& ZemLinkContext::theRefusedReplies() const {
    if (refusedReplies) return *refusedReplies;
    // The process's own, kept beside cmd.archive (whose sequences are its versions) in the
    // product root, root's folder, so a restart neither downloads nor logs a refused list again.
    static core::NoDestructor<zem::RefusedReplies> shared(paths::productRoot() + "/refused_replies.list");
    return *shared;
}

std::string ZemLinkContext::commandsVersion() const {
    std::string version;
    for (const auto& model : theCmdManager().localCMDModels())
        version += std::to_string(model.cmd_type) + ":" + std::to_string(model.curr_seq) + ";";
    return version;
}

}  // namespace hollin

}  // namespace ravaviza
