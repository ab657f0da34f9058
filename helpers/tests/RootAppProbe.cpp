// A root app's start alone: prints the root prefix, the acting user, the umask and what the
// display's cookie file reads as, for a test that runs it the way pkexec does from an installed
// place.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "helpers/RootApp.h"
#include "platform/paths/Paths.h"

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (!helperscaffold::startRootApp(argc > 1 ? paths::under(argv[1]) : std::string())) return 1;
    std::printf("root=%s\nuser=%s\n", paths::root().c_str(), helperscaffold::actingUser().name.c_str());
    const mode_t mask = ::umask(0);
    std::printf("umask=%03o\n", static_cast<unsigned>(mask));
    // What the display library would read as the cookie file: the one XAUTHORITY names, else
    // $HOME/.Xauthority.
    const char* xauthority = ::getenv("XAUTHORITY");
    std::string cookie = "(home)";
    if (xauthority != nullptr) {
        cookie = "(unreadable)";
        if (FILE* f = std::fopen(xauthority, "r")) {
            char buf[256];
            const size_t n = std::fread(buf, 1, sizeof buf, f);
            cookie.assign(buf, n);
            std::fclose(f);
        }
    }
    std::printf("xauthority=%s\n", cookie.c_str());
    return 0;
}
