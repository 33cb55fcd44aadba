// A master of its own for the slave loop: sends a message with a tag that
// is no part of the protocol, then the exit message, and reports whether the
// slave left its loop (it answers nothing, so the master only waits for the
// end of MPI). Run under mpiexec -n 2.
#include <cstdio>

#include "frame.h"
#include "fuzzyseg.h"
#include "mpi_start.h"

int main(int argc, char **argv)
{
    startMpi(&argc, &argv);
    if (jobRank() == 0) {
        int junk[3] = {1, 2, 3};
        sendBytes(junk, sizeof junk, 1, 99);
        send_empty(TAG_EXIT, 1, 2);
    } else {
        run_slave();
        printf("slave left its loop\n");
        fflush(stdout);
    }
    finishMpi();
    return 0;
}
