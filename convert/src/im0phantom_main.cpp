// im0phantom: see programs.h and --help.
#include "programs.h"

int main(int argc, char **argv) { return im0::runPhantom(argc, argv); }
