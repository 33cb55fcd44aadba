/*
 * Lets VStartProgram end the run early with status 0, otherwise returns the status of
 * fuzzyseg_main.
 */
#include <cstdio>

#include "fuzzyseg.h"
#include "parameters.h"
#include "vprogram.h"

static void usage(const char *argv0)
{
    print_usage_text(stdout, argv0);
}

int main(int argc, char **argv)
{
    if (VStartProgram(argc, argv, "fuzzyseg", usage))
        return 0;
    return fuzzyseg_main(argc, argv);
}
