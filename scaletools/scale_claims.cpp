/*
 * scale_claims.cpp - see scale_claims.h.
 */
#include "scale_claims.h"

#include <mpi.h>

#include <cstring>

#include "scale_slabs.h"

static MPI_Win claims_window = MPI_WIN_NULL;
static MPI_Comm host_comm = MPI_COMM_NULL;
static long long *shared_counters = nullptr;

/* Whether every process runs on the master's host, asked with messages
   between the master and each slave only: a collective over all processes
   would connect the slaves to one another, across hosts too. */
static int all_on_masters_host(int rank, int size)
{
    char name[MPI_MAX_PROCESSOR_NAME + 1] = "";
    int length = 0;
    MPI_Get_processor_name(name, &length);
    int same = 1;
    if (rank == 0) {
        for (int i = 1; i < size; i++) {
            char other[MPI_MAX_PROCESSOR_NAME + 1] = "";
            MPI_Recv(other, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, i, TAG_HOST, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
            if (std::strcmp(other, name) != 0)
                same = 0;
        }
        for (int i = 1; i < size; i++)
            MPI_Send(&same, 1, MPI_INT, i, TAG_HOST, MPI_COMM_WORLD);
    } else {
        MPI_Send(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, 0, TAG_HOST, MPI_COMM_WORLD);
        MPI_Recv(&same, 1, MPI_INT, 0, TAG_HOST, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    return same;
}

void claims_open(int gaps)
{
    int rank = 0, size = 0, host_size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (!all_on_masters_host(rank, size))
        return;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &host_comm);
    MPI_Comm_size(host_comm, &host_size);
    /* One host by name should be one group that shares memory; all decide
       alike in case it is not. */
    int shares = host_size == size ? 1 : 0, all_share = 0;
    MPI_Allreduce(&shares, &all_share, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!all_share)
        return;
    /* rank 0 of the world is rank 0 of the host's group, both ordered by the
       world's ranks. */
    const MPI_Aint bytes = rank == 0 ? (MPI_Aint)gaps * (MPI_Aint)sizeof(long long) : 0;
    long long *counters = nullptr;
    MPI_Win_allocate_shared(bytes, sizeof(long long), MPI_INFO_NULL, host_comm, &counters,
                            &claims_window);
    MPI_Aint query_size = 0;
    int unit = 0;
    MPI_Win_shared_query(claims_window, 0, &query_size, &unit, &shared_counters);
    if (rank == 0)
        for (int g = 0; g < gaps; g++)
            counters[g] = 0;
    MPI_Win_lock_all(MPI_MODE_NOCHECK, claims_window);
    MPI_Win_sync(claims_window);
    MPI_Barrier(MPI_COMM_WORLD);
}

int claims_shared(void)
{
    return shared_counters != nullptr;
}

long long claims_take(int gap)
{
    return __atomic_fetch_add(&shared_counters[gap], 1LL, __ATOMIC_SEQ_CST);
}

long long claims_seen(int gap)
{
    return __atomic_load_n(&shared_counters[gap], __ATOMIC_SEQ_CST);
}

void claims_close(void)
{
    if (claims_window != MPI_WIN_NULL) {
        MPI_Win_unlock_all(claims_window);
        MPI_Win_free(&claims_window);
    }
    if (host_comm != MPI_COMM_NULL)
        MPI_Comm_free(&host_comm);
    shared_counters = nullptr;
}
