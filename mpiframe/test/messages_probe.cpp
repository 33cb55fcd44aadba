// The frame's messages between a master and two slaves, under mpiexec -n 3:
//   exchange  the master sends one message to each slave (sendToEach); each
//             slave waits for it (awaitMessage), receives it (receiveMessage)
//             and answers with its rank and the payload doubled, which the
//             master takes from rank 2 first, then rank 1, in two parts
//             (receiveProbedInParts), and prints.
//   long      slave 1 is sent more than its buffer holds.
//   parts     the master's parts add up to more than the message.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame.h"
#include "mpi_start.h"

static void exchange(int rank) {
    if (rank == 0) {
        const int payload[3] = {5, 6, 7};
        sendToEach(payload, sizeof payload, 1, jobSize(), 7);
        for (int from = 2; from >= 1; --from) {
            int head = -1, doubled[3] = {0, 0, 0};
            const ProbedMessage probe = probeMessage(from, anyTag);
            const MessagePart parts[2] = {{&head, sizeof head}, {doubled, sizeof doubled}};
            receiveProbedInParts(probe, parts, 2);
            std::printf("from %d: tag %d head %d payload %d %d %d\n", probe.source, probe.tag, head, doubled[0],
                        doubled[1], doubled[2]);
        }
        return;
    }
    int payload[4] = {0, 0, 0, -1};
    const ProbedMessage waited = awaitMessage(0, 7);
    const ProbedMessage got = receiveMessage(0, 7, payload, sizeof payload);
    std::printf("slave %d: waited %d bytes, received %d\n", rank, waited.count, got.count);
    std::fflush(stdout);
    const int answer[4] = {rank, 2 * payload[0], 2 * payload[1], 2 * payload[2]};
    sendBytes(answer, sizeof answer, 0, 9);
}

int main(int argc, char **argv) {
    startMpi(&argc, &argv);
    const std::string mode = argc > 1 ? argv[1] : "exchange";
    const int rank = jobRank();
    if (mode == "exchange") {
        exchange(rank);
    } else if (mode == "long") {
        const char sixteen[16] = "fifteen letters";
        char eight[8];
        if (rank == 0) sendBytes(sixteen, sizeof sixteen, 1, 3);
        if (rank == 1) receiveMessage(anySource, anyTag, eight, sizeof eight);
    } else if (mode == "parts") {
        char ten[10] = "nine more";
        if (rank == 1) sendBytes(ten, sizeof ten, 0, 4);
        if (rank == 0) {
            char a[6], b[6];
            const MessagePart parts[2] = {{a, 6}, {b, 6}};
            receiveProbedInParts(probeMessage(1, 4), parts, 2);
        }
    }
    std::fflush(stdout);
    finishMpi();
    return 0;
}
