// slave.h - regridder's slave loop on the process frame.
#ifndef REGRIDDER_SLAVE_H
#define REGRIDDER_SLAVE_H

#include "interpolator.h"

namespace regrid {

// The slave loop on the frame (FrameRoles::runSlave).
void runSlave();

// Ends the whole job after the decoded text of a distance map failure.
[[noreturn]] void abort_gridblend(int code);

}  // namespace regrid

#endif
