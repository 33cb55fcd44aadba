// slabdist.h - slabdist's roles on the process frame.
//
// slabdist input output mode distType: reads a 1-bit scene, computes the
// exact Euclidean distance transform of it (voxel features, or for distType 3
// the digital boundary on the doubled grid), the slaves doing the in-slice
// passes of their slabs and the master the pass across slices, and writes the
// distance magnitudes as an 8-bit scene.
#ifndef SLABDIST_SLABDIST_H
#define SLABDIST_SLABDIST_H

// Process-wide settings of the transform, set before MPI starts.
extern int maxSlicesPerChunk;  // slices a work message holds at least (300)
extern int dimensionCount;     // axes of the scene (3; the master takes the input's)

namespace slabdist {

// Sets maxSlicesPerChunk and dimensionCount (run before MPI starts).
void beforeStart();

// The master: command line, input, distribution of the transform, output.
// Returns the exit status; the failures that the master cannot go on from end
// its process at once with their own status.
int runMaster(int argc, char **argv);

// The slave loop: one result per work message until the exit message.
void runSlave();

// main of the program: the frame with the two roles.
int slabdistMain(int argc, char **argv);

}  // namespace slabdist

#endif
