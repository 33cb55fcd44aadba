#include "fuzzyseg.h"

int main(int argc, char **argv)
{
    return fuzzyseg_main(argc, argv);
}
