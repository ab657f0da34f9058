#include "ZemUIFileListener.h"

#include <chrono>

#include "common/logger/LogSink.h"
#include "common/server/ZemServerConfig.h"
#include "platform/core/Mutex.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using common::processLog;
using common::ZemServerConfig;

ZemUIFileListener& ZemUIFileListener::sharedInstance() {
    static ZemUIFileListener* instance = new ZemUIFileListener();  // lives for the whole process
    return *instance;
}

ZemUIFileListener::ZemUIFileListener() : monitorQueue_(dispatch::WorkQueue::create(kMonitorQueueLabel)) {}

void ZemUIFileListener::startUIResourcesFileListen() {
    core::MutexLock lock(mutex_);
    if (stream_) return;
    stream_ = std::make_unique<fsevents::EventStream>(std::vector<std::string>{paths::serverConfigFile()},
                                                      std::chrono::seconds(3), monitorQueue_, &handleEvents);
    if (auto started = stream_->start(); !started)
        processLog().writeLog("config watcher not started: " + started.error().failureReason);
}

void ZemUIFileListener::stopUIResourcesFileListen() {
    std::unique_ptr<fsevents::EventStream> stream;
    {
        core::MutexLock lock(mutex_);
        stream = std::move(stream_);
    }
    if (!stream) return;
    stream->stop();
    monitorQueue_->dispatchSync([] {});
}

void ZemUIFileListener::handleEvents(const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
        processLog().writeLog("events index: " + std::to_string(i) + ", path:" + paths[i]);
        if (paths[i].find("/RavAviza/.ZemConfig") == std::string::npos) continue;
        processLog().writeLog("monitor .ZemConfig has changed");
        ZemServerConfig::sharedInstance().updateServerConfig();
    }
}

}  // namespace ravaviza
