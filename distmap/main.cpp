/*
 * Starts distmap: exits with 0 when VStartProgram returns true, otherwise with distmapMain's
 * result for the same arguments.
 */
#include <iostream>

#include "distmap_driver.h"
#include "distmap_options.h"
#include "vprogram.h"

static void usage(const char *argv0) {
    distmap::printUsage(std::cout, argv0);
    distmap::printFloatUsage(std::cout, argv0);
}

int main(int argc, char **argv) {
    if (VStartProgram(argc, argv, "distmap", usage)) return 0;
    return distmap::distmapMain(argc, argv);
}
