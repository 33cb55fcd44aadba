/*
 * scale_slave.cpp - the slave loop of scalemap and scalefilter.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame.h"
#include "job_end.h"
#include "scale_kernels.h"
#include "scale_messages.h"
#include "scale_output.h"
#include "scale_slabs.h"
#include "scale_tool.h"

static void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "%s: out of memory", what);
}

void run_slave(SharedCounters &claims)
{
    const int rank = jobRank(), nprocs = jobSize();
    const bool filter = program_kind == SCALE_FILTER;
    for (;;) {
        /* Asleep until the master's next message, leaving the core to the
           processes at work. */
        const ProbedMessage probe = awaitAnyMessage();
        if (probe.tag == TAG_STOP) {
            unsigned char none = 0;
            receiveProbed(probe, &none);
            break;
        }
        if (probe.tag != TAG_WORK || probe.source != 0 || probe.count != (int)SLAB_WORK_BYTES)
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) + " received a message of " +
                            std::to_string(probe.count) + " bytes with tag " + std::to_string(probe.tag) +
                            " from process " + std::to_string(probe.source) + " where work was due");

        /* The work, then the voxels of the slave's two gaps. */
        unsigned char message[SLAB_WORK_BYTES];
        receiveProbed(probe, message);
        const slab_work work = unpack_slab_work(message);
        const slab_info info = work.info;
        const float homogeneity_value = work.homogeneity_value;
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
        receiveItems(voxels, (int)size, item_size, 0, TAG_WORK);
        const slab_range lower = work.lower, upper = work.upper, planned = work.planned;
        if (lower.slice_begin != window_begin || lower.slice_end + 1 != upper.slice_begin ||
            upper.slice_end != info.slice_end || planned.slice_begin < lower.slice_begin ||
            planned.slice_end > upper.slice_end) {
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) +
                            " received gaps outside its slices");
        }

        /* The slave's runs go into the master's temporaries from here when
           it can open them all; otherwise they go to the master. */
        const scale_output_target *targets = work.targets;
        JoinedOutput joined[2];
        bool write_self = true;
        for (int k = 0; k < 2; k++)
            if (targets[k].state == 2 || (targets[k].state == 1 && !scale_output_join(&joined[k], targets[k])))
                write_self = false;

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
                    (!data[k] ||
                     !scale_output_write_slices(&joined[k], targets[k], slice_size, first, slices, data[k])))
                    write_self = false;
        };
        slice_runs runs{scale_output_run_slices(slice_size, filter), write_run};

        scale_tables tables =
            build_chunk_tables(voxels, info.num_of_bits, size, info.largest_density, homogeneity_value);
        const slab_range done =
            work_gaps(lower, upper, rank - 1, nprocs,
                      part_claims(claims, lower, upper, rank - 1, planned),
                      [&](int slice) {
                const size_t at = (size_t)(slice - window_begin) * slice_size;
                process_slices((const char *)voxels + at * item_size, info.num_of_bits,
                               info.xsize, info.ysize, 1, tables, scale_image + at,
                               filter ? filtered_map + at : nullptr);
                runs.add(slice);
            });
        runs.finish();
        for (int k = 0; k < 2; k++)
            joined[k].close();
        free_chunk_tables(&tables);
        if (filter)
            print_filter_done(rank);

        /* The slices done, and their results. */
        slab_result result;
        result.info = info;
        result.info.slice_begin = done.slice_begin;
        result.info.slice_end = done.slice_end;
        const size_t at = (size_t)(done.slice_begin - window_begin) * slice_size;
        const int done_size = (int)(slab_slice_count(done) * slice_size);
        result.written = write_self ? 1 : 0;
        result.largest_filtered = filter ? largest_voxel(filtered_map + at, 16, (size_t)done_size) : 0;
        result.largest_scale = largest_voxel(scale_image + at, 8, (size_t)done_size);
        unsigned char answer[SLAB_RESULT_BYTES];
        pack_slab_result(result, answer);
        sendBytes(answer, (int)SLAB_RESULT_BYTES, 0, TAG_RESULTS);
        if (!write_self) {
            if (filter)
                sendItems(filtered_map + at, done_size, 2, 0, TAG_RESULTS);
            sendItems(scale_image + at, done_size, 1, 0, TAG_RESULTS);
        }
        std::free(scale_image);
        std::free(filtered_map);
        std::free(voxels);
    }
}
