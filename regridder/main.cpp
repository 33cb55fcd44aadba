// regridder: resampling of a scene to new voxel sizes, run as an MPI job.
#include "frame.h"
#include "regrid_master.h"
#include "slave.h"

int main(int argc, char **argv) {
    return frameMain(argc, argv, FrameRoles{regrid::runMaster, regrid::runSlave, nullptr});
}
