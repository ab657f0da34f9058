#include "ZemResponseHandle.h"

#include <memory>
#include <mutex>
#include <string>

#include "common/logger/DaemonLog.h"
#include "common/logger/RotatingLogger.h"
#include "platform/core/Mutex.h"

namespace ravaviza {

using common::LogCoreHelper;
using zem::ZemResponse;

namespace hollin {

namespace {

core::Mutex gMutex;
std::shared_ptr<const ZemResponseHandle::Dispatch> gDispatch GUARDED_BY(gMutex);

}  // namespace

void ZemResponseHandle::setDispatch(Dispatch dispatch) {
    auto next = dispatch ? std::make_shared<const Dispatch>(std::move(dispatch)) : nullptr;
    core::MutexLock lock(gMutex);
    gDispatch = std::move(next);
}

void ZemResponseHandle::handleResponse(int32_t action, const ZemResponse& response) {
    std::shared_ptr<const Dispatch> dispatch;
    {
        core::MutexLock lock(gMutex);
        dispatch = gDispatch;
    }
    if (dispatch) {
        (*dispatch)(action, response);
        return;
    }
    common::daemonLog().writeLog("[ZemResponseHandle]handle response. action: " + std::to_string(action), 1);
}

}  // namespace hollin

}  // namespace ravaviza
