#include "slabdist.h"

int main(int argc, char **argv) { return slabdist::slabdistMain(argc, argv); }
