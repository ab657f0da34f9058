#include "CalixVersion.h"

#include "platform/dispatch/ReadSource.h"

namespace ravaviza::calix {

namespace {
// The library carries its own copy of the dispatch layer: its event thread goes by the library's
// name, apart from the program's own "dispatch.events".
[[maybe_unused]] const bool kEventThreadNamed = (dispatch::setEventThreadName("Calix.events"), true);
}  // namespace

extern "C" {
const double CalixVersionNumber = 1.0;
const unsigned char CalixVersionString[] = "@(#)PROGRAM:Calix  PROJECT:Calix-1\n";
}

}  // namespace ravaviza::calix
