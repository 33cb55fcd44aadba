// A master of its own for the slave loop: sends a message with a tag that
// is no part of the protocol, then the exit message, and reports whether the
// slave left its loop (it answers nothing, so the master only waits for the
// end of MPI). With the argument "short-record" the slave is sent a chunk
// record of 10 bytes instead. Run under mpiexec -n 2.
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "fuzzyseg.h"
#include "mpi_start.h"

int main(int argc, char **argv)
{
    startMpi(&argc, &argv);
    const bool short_record = argc > 1 && std::strcmp(argv[1], "short-record") == 0;
    if (jobRank() == 0) {
        int junk[3] = {1, 2, 3};
        sendBytes(junk, short_record ? 10 : sizeof junk, 1, short_record ? TAG_CHUNK_INFO : 99);
        send_empty(TAG_EXIT, 1, 2);
    } else {
        run_slave();
        printf("slave left its loop\n");
        fflush(stdout);
    }
    finishMpi();
    return 0;
}
