#include "TesselVersion.h"

namespace ravaviza::tessel {

extern "C" {
const double TesselVersionNumber = 1.0;
const unsigned char TesselVersionString[] = "@(#)PROGRAM:Tessel  PROJECT:Tessel-1\n";
}

}  // namespace ravaviza::tessel
