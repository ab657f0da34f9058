#include "MacIsAppRunning.h"

#include <unistd.h>

#include "platform/core/NoDestructor.h"
#include "platform/process/ProcessList.h"

namespace ravaviza::calix {

MacIsAppRunning& MacIsAppRunning::sharedInstance() {
    // Threads still running at exit may use it: never destroyed.
    static core::NoDestructor<MacIsAppRunning> instance;
    return *instance;
}

bool MacIsAppRunning::isUserAppRunning(const std::string& name) {
    return !proclist::processesNamed(name, ::geteuid()).empty();
}

bool MacIsAppRunning::isRootAppRunning(const std::string& name) {
    return isUserAppRunning(name);
}

}  // namespace ravaviza::calix
