/*
 * Runs slabdist's roles unless the shared start-up has already answered the command line.
 */
#include <iostream>

#include "slabdist.h"
#include "slabdist_options.h"
#include "vprogram.h"

static void usage(const char *) {
    slabdist::printUsage(std::cout);
    slabdist::printFloatUsage(std::cout);
}

int main(int argc, char **argv) {
    // Must come before slabdistMain, as MPI must not have started yet.
    if (VStartProgram(argc, argv, "slabdist", usage)) return 0;
    return slabdist::slabdistMain(argc, argv);
}
