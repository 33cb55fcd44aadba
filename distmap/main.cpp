#include "distmap_driver.h"

int main(int argc, char **argv) { return distmap::distmapMain(argc, argv); }
