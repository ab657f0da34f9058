#include "ZemLinkContext.h"

#include "common/command/ZemCMDManager.h"
#include "common/server/ZemServerConfig.h"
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
    return refusedReplies ? *refusedReplies : zem::RefusedReplies::sharedInstance();
}

std::string ZemLinkContext::commandsVersion() const {
    std::string version;
    for (const auto& model : theCmdManager().localCMDModels())
        version += std::to_string(model.cmd_type) + ":" + std::to_string(model.curr_seq) + ";";
    return version;
}

}  // namespace hollin

}  // namespace ravaviza
