/*
 * scale_slave.cpp - the slave loop of scalemap and scalefilter.
 */
#include <mpi.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame.h"
#include "job_end.h"
#include "scale_kernels.h"
#include "scale_output.h"
#include "scale_slabs.h"
#include "scale_tool.h"

static void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "%s: out of memory", what);
}

void run_slave(SharedCounters &claims)
{
    int rank = 0, nprocs = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    const bool filter = program_kind == SCALE_FILTER;
    for (;;) {
        /* Asleep until the master's next message, leaving the core to the
           processes at work. */
        const ProbedMessage probe = awaitAnyMessage();
        float homogeneity_value = 0.0f;
        MPI_Status status;
        MPI_Recv(&homogeneity_value, 1, MPI_FLOAT, probe.source, probe.tag, MPI_COMM_WORLD, &status);
        if (status.MPI_TAG == TAG_STOP)
            break;

        /* The voxels of the slave's two gaps, then the gaps. */
        int message[SLAB_INFO_LENGTH];
        MPI_Recv(message, SLAB_INFO_LENGTH, MPI_INT, 0, TAG_WORK, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        slab_info info = unpack_slab_info(message);
        const int window_begin = info.slice_begin;
        const int count = slab_slice_count(slab_range{info.slice_begin, info.slice_end});
        const size_t slice_size = (size_t)info.xsize * info.ysize;
        const size_t size = (size_t)count * slice_size;
        if ((info.num_of_bits != 8 && info.num_of_bits != 16) || info.xsize <= 0 ||
            info.ysize <= 0 || size > (size_t)INT_MAX) {
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) +
                            " received a slab it cannot take");
        }
        const int item_size = info.num_of_bits / 8;
        void *voxels = allocate_or_abort(size * item_size, "slab voxels");
        MPI_Recv(voxels, (int)size, info.num_of_bits == 16 ? MPI_UNSIGNED_SHORT : MPI_CHAR, 0,
                 TAG_WORK, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        int gap_message[GAPS_INFO_LENGTH];
        MPI_Recv(gap_message, GAPS_INFO_LENGTH, MPI_INT, 0, TAG_WORK, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        const slab_range lower = {gap_message[0], gap_message[1]},
                         upper = {gap_message[2], gap_message[3]},
                         planned = {gap_message[4], gap_message[5]};
        if (gap_message[0] != window_begin || gap_message[1] + 1 != gap_message[2] ||
            gap_message[3] != info.slice_end || gap_message[4] < gap_message[0] ||
            gap_message[5] > gap_message[3]) {
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) +
                            " received gaps outside its slices");
        }

        /* The slave's runs go into the master's temporaries from here when
           it can open them all; otherwise they go to the master. */
        scale_output_target targets[2];
        MPI_Recv(targets, (int)sizeof targets, MPI_BYTE, 0, TAG_WORK, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        scale_joined_output joined[2];
        bool write_self = true;
        for (int k = 0; k < 2; k++) {
            joined[k].stream = nullptr;
            if (targets[k].state == 2 ||
                (targets[k].state == 1 && scale_output_join(&joined[k], &targets[k], slice_size) != 0))
                write_self = false;
        }

        unsigned short *filtered_map = nullptr;
        if (filter)
            filtered_map =
                (unsigned short *)allocate_or_abort(size * sizeof(unsigned short), "filtered map");
        unsigned char *scale_image = (unsigned char *)allocate_or_abort(size, "scale image");

        auto write_run = [&](int first, int slices) {
            const size_t at = (size_t)(first - window_begin) * slice_size;
            const void *data[2] = {filter ? filtered_map + at : nullptr, scale_image + at};
            for (int k = 0; k < 2 && write_self; k++)
                if (targets[k].state == 1 &&
                    (!data[k] || scale_output_write_slices(&joined[k], first, slices, data[k]) != 0))
                    write_self = false;
        };
        slice_runs runs{scale_output_run_slices(slice_size, filter), write_run};

        float *table = build_chunk_table(voxels, info.num_of_bits, size, info.largest_density,
                                         homogeneity_value);
        const slab_range done =
            work_gaps(lower, upper, rank - 1, nprocs,
                      part_claims(claims, lower, upper, rank - 1, planned),
                      [&](int slice) {
                const size_t at = (size_t)(slice - window_begin) * slice_size;
                process_slices((const char *)voxels + at * item_size, info.num_of_bits,
                               info.xsize, info.ysize, 1, table, scale_image + at,
                               filter ? filtered_map + at : nullptr);
                runs.add(slice);
            });
        runs.finish();
        for (int k = 0; k < 2; k++)
            scale_output_leave(&joined[k]);
        std::free(table);
        if (filter)
            print_filter_done(rank);

        /* The slices done, and their results. */
        info.slice_begin = done.slice_begin;
        info.slice_end = done.slice_end;
        pack_slab_info(&info, message);
        const size_t at = (size_t)(done.slice_begin - window_begin) * slice_size;
        const int done_size = (int)(slab_slice_count(done) * slice_size);
        MPI_Send(message, SLAB_INFO_LENGTH, MPI_INT, 0, TAG_RESULTS, MPI_COMM_WORLD);
        const int note[RESULT_NOTE_LENGTH] = {
            write_self ? 1 : 0, filter ? largest_voxel(filtered_map + at, 16, (size_t)done_size) : 0,
            largest_voxel(scale_image + at, 8, (size_t)done_size)};
        MPI_Send(note, RESULT_NOTE_LENGTH, MPI_INT, 0, TAG_RESULTS, MPI_COMM_WORLD);
        if (!write_self) {
            if (filter)
                MPI_Send(filtered_map + at, done_size, MPI_UNSIGNED_SHORT, 0, TAG_RESULTS,
                         MPI_COMM_WORLD);
            MPI_Send(scale_image + at, done_size, MPI_CHAR, 0, TAG_RESULTS, MPI_COMM_WORLD);
        }
        std::free(scale_image);
        std::free(filtered_map);
        std::free(voxels);
    }
}
