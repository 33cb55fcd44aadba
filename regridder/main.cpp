// regridder: resampling of a scene to new voxel sizes, run as an MPI job.
#include <iostream>

#include "frame.h"
#include "options.h"
#include "regrid_master.h"
#include "slave.h"
#include "vprogram.h"

static void usage(const char *) { regrid::printUsage(std::cout); }

int main(int argc, char **argv) {
    if (VStartProgram(argc, argv, "regridder", usage)) return 0;
    return frameMain(argc, argv, FrameRoles{regrid::runMaster, regrid::runSlave, nullptr});
}
