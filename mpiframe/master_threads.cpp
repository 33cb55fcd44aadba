/*
 * Picks a thread count for the master, then runs a range in pieces on that many threads.
 * masterThreadCount lets the environment decide first and otherwise derives the count from slaves
 * and cores. parallelRanges starts a thread for each piece after the first, works on piece 0
 * itself and joins the others before it returns.
 */
#include "master_threads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

int masterThreadCount(int slaves, std::string *problem) {
    if (const char *text = std::getenv("ORVELAN_MASTER_THREADS")) {
        char *end = nullptr;
        // strtol reports an out-of-range number only through errno and never clears it, so an old
        // value would look like a failure here.
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > maxMasterThreads) {
            if (problem)
                *problem = std::string("ORVELAN_MASTER_THREADS=") + text + " is not a whole number from 1 to " +
                           std::to_string(maxMasterThreads);
            return 0;
        }
        return static_cast<int>(value);
    }
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the core count is unknown; one thread is used then.
    int limit = cores > 0 ? static_cast<int>(std::min<unsigned>(cores, maxMasterThreads)) : 1;
    return std::max(1, std::min(slaves, limit));
}

void parallelRanges(int threads, int64_t count, int64_t grain,
                    const std::function<void(int, int64_t, int64_t)> &body) {
    if (count <= 0) return;
    grain = std::max<int64_t>(grain, 1);
    int64_t pieces = std::min<int64_t>(std::max(threads, 1), (count + grain - 1) / grain);
    if (pieces <= 1) {
        body(0, 0, count);
        return;
    }
    // Piece k covers [k * step, (k + 1) * step), the last one the rest;
    // step is a multiple of the grain.
    int64_t step = (count + pieces - 1) / pieces;
    // Rounding up can leave fewer pieces than planned. With count 10, grain 2 and 4 threads, step
    // goes from 3 to 4: the pieces are [0,4), [4,8) and [8,10), and k = 3 finds nothing left and
    // stops the loop.
    step = (step + grain - 1) / grain * grain;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(pieces - 1));
    for (int64_t k = 1; k < pieces; ++k) {
        int64_t begin = std::min(count, k * step), end = std::min(count, (k + 1) * step);
        if (begin >= end) break;
        int piece = static_cast<int>(k);
        // body is captured by reference, which holds because the threads are joined before this
        // function returns; the bounds are copied since they change with k.
        workers.emplace_back([&body, piece, begin, end] { body(piece, begin, end); });
    }
    body(0, 0, std::min(count, step));
    for (std::thread &t : workers) t.join();
}
