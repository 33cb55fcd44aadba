// distmap_driver.h - the distmap program: the Danielsson distance map of a
// binary scene in physical units, and optionally its Voronoi map.
#ifndef DISTMAP_DRIVER_H
#define DISTMAP_DRIVER_H

namespace distmap {

// The whole program: command line, read, filter, write, timing line.
// Returns the exit status: 0 on success, 1 for the usage text, for an input
// that cannot be read, for an output that could not be created (the other
// output is still written) and for a failed write or filter run, each
// reported in one line on standard error.
int distmapMain(int argc, char **argv);

}  // namespace distmap

#endif
