// regrid_master.h - regridder's master: command line, input checks, output header,
// the hand-out of chunks to whichever slave is free, and the output file.
#ifndef REGRIDDER_MASTER_H
#define REGRIDDER_MASTER_H

namespace regrid {

// The master role on the frame (FrameRoles::runMaster); returns the exit
// status of the job: 0, 1 for a refused command line, -1 for a file failure.
int runMaster(int argc, char **argv);

}  // namespace regrid

#endif
