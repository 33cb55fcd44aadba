#include "shared_counters.h"

#include <mpi.h>

#include <cstring>

struct SharedCounters::Window {
    MPI_Win win = MPI_WIN_NULL;
    MPI_Comm host = MPI_COMM_NULL;
};

SharedCounters::SharedCounters() : window(new Window) {}

SharedCounters::~SharedCounters() = default;

// Whether every process runs on the master's host, asked with messages
// between the master and each slave only: a collective over all processes
// would connect the slaves to one another, across hosts too.
static bool allOnMastersHost(int rank, int size, int tag) {
    char name[MPI_MAX_PROCESSOR_NAME + 1] = "";
    int length = 0;
    MPI_Get_processor_name(name, &length);
    int same = 1;
    if (rank == 0) {
        for (int i = 1; i < size; ++i) {
            char other[MPI_MAX_PROCESSOR_NAME + 1] = "";
            MPI_Recv(other, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, i, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            if (std::strcmp(other, name) != 0) same = 0;
        }
        for (int i = 1; i < size; ++i) MPI_Send(&same, 1, MPI_INT, i, tag, MPI_COMM_WORLD);
    } else {
        MPI_Send(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0, tag, MPI_COMM_WORLD);
        MPI_Recv(&same, 1, MPI_INT, 0, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    return same != 0;
}

void SharedCounters::open(int count, int tag) {
    int rank = 0, size = 0, hostSize = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (!allOnMastersHost(rank, size, tag)) return;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &window->host);
    MPI_Comm_size(window->host, &hostSize);
    // One host by name should be one group that shares memory; all decide
    // alike in case it is not.
    int shares = hostSize == size ? 1 : 0, allShare = 0;
    MPI_Allreduce(&shares, &allShare, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!allShare) return;
    // Rank 0 of the world is rank 0 of the host's group, both ordered by the
    // world's ranks: it holds the words.
    const MPI_Aint bytes = rank == 0 ? static_cast<MPI_Aint>(count) * static_cast<MPI_Aint>(sizeof(long long)) : 0;
    long long *own = nullptr;
    MPI_Win_allocate_shared(bytes, sizeof(long long), MPI_INFO_NULL, window->host, &own, &window->win);
    MPI_Aint querySize = 0;
    int unit = 0;
    long long *words = nullptr;
    MPI_Win_shared_query(window->win, 0, &querySize, &unit, &words);
    if (rank == 0)
        for (int i = 0; i < count; ++i) own[i] = 0;
    MPI_Win_lock_all(MPI_MODE_NOCHECK, window->win);
    MPI_Win_sync(window->win);
    MPI_Barrier(MPI_COMM_WORLD);
    counters = words;
}

long long SharedCounters::take(int i) { return __atomic_fetch_add(&counters[i], 1LL, __ATOMIC_SEQ_CST); }

long long SharedCounters::seen(int i) const { return __atomic_load_n(&counters[i], __ATOMIC_SEQ_CST); }

void SharedCounters::close() {
    if (window->win != MPI_WIN_NULL) {
        MPI_Win_unlock_all(window->win);
        MPI_Win_free(&window->win);
    }
    if (window->host != MPI_COMM_NULL) MPI_Comm_free(&window->host);
    counters = nullptr;
}
