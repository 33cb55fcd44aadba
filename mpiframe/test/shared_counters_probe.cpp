// Every process of the job counts each of three shared counters up 2000
// times, keeping what take() returned; the master gathers the values and
// prints "counters: shared=<0|1> ok" when every counter handed out each
// value from 0 on exactly once and ended at the total, else what is wrong.
#include <cstdio>
#include <vector>

#include "frame.h"
#include "mpi_start.h"
#include "shared_counters.h"

constexpr int counters = 3, takes = 2000, tagHost = 7, tagValues = 8;

int main(int argc, char **argv) {
    startMpi(&argc, &argv);
    const int rank = jobRank(), size = jobSize();
    SharedCounters shared;
    shared.open(counters, tagHost);
    std::vector<long long> got;
    if (shared.shared())
        for (int k = 0; k < takes; ++k)
            for (int c = 0; c < counters; ++c) got.push_back(shared.take(c));
    int status = 0;
    if (rank != 0) {
        sendItems(got.data(), static_cast<int>(got.size()), 8, 0, tagValues);
    } else {
        const long long total = static_cast<long long>(takes) * size;
        std::vector<std::vector<int>> handedOut(counters, std::vector<int>(static_cast<size_t>(total), 0));
        std::vector<long long> theirs(got.size());
        for (int source = 0; source < size && shared.shared(); ++source) {
            if (source > 0) receiveItems(theirs.data(), static_cast<int>(theirs.size()), 8, source, tagValues);
            const std::vector<long long> &values = source == 0 ? got : theirs;
            for (size_t k = 0; k < values.size(); ++k) {
                const int c = static_cast<int>(k % counters);
                if (values[k] < 0 || values[k] >= total) {
                    std::printf("counters: counter %d gave %lld\n", c, values[k]);
                    status = 1;
                } else {
                    ++handedOut[c][static_cast<size_t>(values[k])];
                }
            }
        }
        for (int c = 0; c < counters && shared.shared(); ++c) {
            if (shared.seen(c) != total) {
                std::printf("counters: counter %d ended at %lld, not %lld\n", c, shared.seen(c), total);
                status = 1;
            }
            for (long long v = 0; v < total; ++v)
                if (handedOut[c][static_cast<size_t>(v)] != 1) {
                    std::printf("counters: counter %d gave %lld %d times\n", c, v, handedOut[c][static_cast<size_t>(v)]);
                    status = 1;
                    break;
                }
        }
        if (status == 0) std::printf("counters: shared=%d ok\n", shared.shared() ? 1 : 0);
        std::fflush(stdout);
    }
    shared.close();
    finishMpi();
    return status;
}
