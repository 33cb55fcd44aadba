// im0info: see programs.h and --help.
#include <iostream>

#include "convert_options.h"
#include "programs.h"
#include "vprogram.h"

static void usage(const char *) { std::cout << im0::infoUsage(); }

int main(int argc, char **argv) {
    // A nonzero result from VStartProgram ends the program with status 0, before runInfo sees any
    // arguments.
    if (VStartProgram(argc, argv, "im0info", usage)) return 0;
    return im0::runInfo(argc, argv);
}
