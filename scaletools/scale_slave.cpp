/*
 * scale_slave.cpp - the slave loop of scalemap and scalefilter.
 */
#include <mpi.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job_end.h"
#include "scale_kernels.h"
#include "scale_slabs.h"
#include "scale_tool.h"

static void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "%s: out of memory", what);
}

void run_slave(void)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const bool filter = program_kind == SCALE_FILTER;
    for (;;) {
        float homogeneity_value = 0.0f;
        MPI_Status status;
        MPI_Recv(&homogeneity_value, 1, MPI_FLOAT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD,
                 &status);
        if (status.MPI_TAG == TAG_STOP)
            break;

        int message[SLAB_INFO_LENGTH];
        MPI_Recv(message, SLAB_INFO_LENGTH, MPI_INT, 0, TAG_WORK, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        const slab_info info = unpack_slab_info(message);
        const int count = slab_slice_count(slab_range{info.slice_begin, info.slice_end});
        const size_t size = (size_t)count * info.xsize * info.ysize;
        if ((info.num_of_bits != 8 && info.num_of_bits != 16) || info.xsize <= 0 ||
            info.ysize <= 0 || size > (size_t)INT_MAX) {
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) +
                            " received a slab it cannot take");
        }
        const int item_size = info.num_of_bits / 8;
        void *voxels = allocate_or_abort(size * item_size, "slab voxels");
        MPI_Recv(voxels, (int)size, info.num_of_bits == 16 ? MPI_UNSIGNED_SHORT : MPI_CHAR, 0,
                 TAG_WORK, MPI_COMM_WORLD, MPI_STATUS_IGNORE);

        unsigned short *filtered_map = nullptr;
        if (filter)
            filtered_map =
                (unsigned short *)allocate_or_abort(size * sizeof(unsigned short), "filtered map");
        unsigned char *scale_image = (unsigned char *)allocate_or_abort(size, "scale image");

        process_chunk(voxels, info.num_of_bits, info.xsize, info.ysize, count,
                      info.largest_density, homogeneity_value, scale_image, filtered_map, rank);

        MPI_Send(message, SLAB_INFO_LENGTH, MPI_INT, 0, TAG_RESULTS, MPI_COMM_WORLD);
        if (filter)
            MPI_Send(filtered_map, (int)size, MPI_UNSIGNED_SHORT, 0, TAG_RESULTS, MPI_COMM_WORLD);
        MPI_Send(scale_image, (int)size, MPI_CHAR, 0, TAG_RESULTS, MPI_COMM_WORLD);
        std::free(scale_image);
        std::free(filtered_map);
        std::free(voxels);
    }
}
