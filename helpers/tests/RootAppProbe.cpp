// A root app's start alone: prints the root prefix and the acting user it ends with, for a test
// that runs it the way pkexec does from an installed place.
#include <cstdio>

#include "helpers/RootApp.h"
#include "platform/paths/Paths.h"

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (!helperscaffold::startRootApp(argc > 1 ? paths::under(argv[1]) : std::string())) return 1;
    std::printf("root=%s\nuser=%s\n", paths::root().c_str(), helperscaffold::actingUser().name.c_str());
    return 0;
}
