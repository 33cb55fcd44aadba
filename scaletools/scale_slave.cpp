/*
 * scale_slave.cpp - the slave loop of scalemap and scalefilter.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame.h"
#include "job_end.h"
#include "joined_output.h"
#include "scale_kernels.h"
#include "scale_messages.h"
#include "scale_output.h"
#include "scale_slabs.h"
#include "scale_tool.h"

// Callers use the returned pointer without a null check, so a failed allocation has to end the job
// inside jobAllocate; `what` names the buffer in the message.
static void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "%s: out of memory", what);
}

/* Ends the job with "<program>: slave <rank> <what>". */
[[noreturn]] static void slave_fails(int rank, const std::string &what)
{
    jobAbort(1, std::string(program_name) + ": slave " + std::to_string(rank) + " " + what);
}

/* One slab of a slave: the master's work, the voxels of its slices (both
   gaps) and their results, element 0 the window's first slice. */
struct slave_slab {
    slab_work work;
    bool filter;
    size_t slice_size = 0, size = 0; /* voxels a slice, in the window */
    int item_size = 0;
    void *voxels = nullptr;
    unsigned short *filtered_map = nullptr;
    unsigned char *scale_image = nullptr;

    slave_slab(const slave_slab &) = delete;
    slave_slab &operator=(const slave_slab &) = delete;
    explicit slave_slab(bool filtering) : filter(filtering) {}
    ~slave_slab()
    {
        std::free(scale_image);
        std::free(filtered_map);
        std::free(voxels);
    }
    /* The result's element of slice `slice`. */
    size_t at(int slice) const { return (size_t)(slice - work.info.slice_begin) * slice_size; }
};

/* The master's next message: false for the stop, else the work and the
   voxels into slab, after checking that they describe slices the slave
   can take (the job ends otherwise). Asleep while it waits, leaving the
   core to the processes at work. */
static bool receive_slab(int rank, slave_slab *slab)
{
    const ProbedMessage probe = awaitAnyMessage();
    if (probe.tag == TAG_STOP) {
        unsigned char none = 0;
        receiveProbed(probe, &none);
        return false;
    }
    if (probe.tag != TAG_WORK || probe.source != 0 || probe.count != (int)SLAB_WORK_BYTES)
        slave_fails(rank, "received a message of " + std::to_string(probe.count) + " bytes with tag " +
                              std::to_string(probe.tag) + " from process " + std::to_string(probe.source) +
                              " where work was due");
    unsigned char message[SLAB_WORK_BYTES];
    receiveProbed(probe, message);
    slab->work = unpack_slab_work(message);
    const slab_info &info = slab->work.info;
    const int count = slab_slice_count(slab_range{info.slice_begin, info.slice_end});
    slab->slice_size = (size_t)info.xsize * info.ysize;
    slab->size = (size_t)count * slab->slice_size;
    if ((info.num_of_bits != 8 && info.num_of_bits != 16) || info.xsize <= 0 || info.ysize <= 0 ||
        slab->size > (size_t)INT_MAX)
        slave_fails(rank, "received a slab it cannot take");
    slab->item_size = info.num_of_bits / 8;
    slab->voxels = allocate_or_abort(slab->size * slab->item_size, "slab voxels");
    receiveItems(slab->voxels, (int)slab->size, slab->item_size, 0, TAG_WORK);
    const slab_range lower = slab->work.lower, upper = slab->work.upper, planned = slab->work.planned;
    if (lower.slice_begin != info.slice_begin || lower.slice_end + 1 != upper.slice_begin ||
        upper.slice_end != info.slice_end || planned.slice_begin < lower.slice_begin ||
        planned.slice_end > upper.slice_end)
        slave_fails(rank, "received gaps outside its slices");
    return true;
}

/* The slave's runs go into the master's temporaries from here when it can
   open them all (true); otherwise they go to the master. */
static bool join_outputs(const slave_slab &slab, JoinedOutput joined[2])
{
    bool write_self = true;
    for (int k = 0; k < 2; k++) {
        const scale_output_target &target = slab.work.targets[k];
        if (target.state == 2 || (target.state == 1 && !scale_output_join(&joined[k], target)))
            write_self = false;
    }
    return write_self;
}

/* The slave's share of its two gaps (part rank - 1 of nprocs), each run of
   slices written into the joined outputs while *write_self holds (a failed
   write clears it). Returns the slave's run of slices. */
static slab_range compute_slab(slave_slab &slab, SharedCounters &claims, int rank, int nprocs,
                               JoinedOutput joined[2], bool *write_self)
{
    const slab_info &info = slab.work.info;
    const scale_output_target *targets = slab.work.targets;
    slab.filtered_map =
        slab.filter ? (unsigned short *)allocate_or_abort(slab.size * sizeof(unsigned short), "filtered map") : nullptr;
    slab.scale_image = (unsigned char *)allocate_or_abort(slab.size, "scale image");
    auto write_run = [&](int first, int slices) {
        const size_t at = slab.at(first);
        const void *data[2] = {slab.filter ? slab.filtered_map + at : nullptr, slab.scale_image + at};
        for (int k = 0; k < 2 && *write_self; k++)
            if (targets[k].state == 1 &&
                (!data[k] ||
                 !scale_output_write_slices(&joined[k], targets[k], slab.slice_size, first, slices, data[k])))
                *write_self = false;
    };
    slice_runs runs{scale_output_run_slices(slab.slice_size, slab.filter), write_run};

    scale_tables tables =
        build_chunk_tables(slab.voxels, info.num_of_bits, slab.size, info.largest_density, slab.work.homogeneity_value);
    const slab_range lower = slab.work.lower, upper = slab.work.upper;
    const slab_range done =
        work_gaps(lower, upper, rank - 1, nprocs, part_claims(claims, lower, upper, rank - 1, slab.work.planned),
                  [&](int slice) {
                      const size_t at = slab.at(slice);
                      process_slices((const char *)slab.voxels + at * slab.item_size, info.num_of_bits, info.xsize,
                                     info.ysize, 1, tables, slab.scale_image + at,
                                     slab.filter ? slab.filtered_map + at : nullptr);
                      runs.add(slice);
                  });
    runs.finish();
    for (int k = 0; k < 2; k++)
        joined[k].close();
    free_chunk_tables(&tables);
    return done;
}

/* The slices done and their largest values, then their results unless the
   slave wrote them into the outputs itself. */
static void send_results(const slave_slab &slab, slab_range done, bool write_self)
{
    slab_result result;
    result.info = slab.work.info;
    result.info.slice_begin = done.slice_begin;
    result.info.slice_end = done.slice_end;
    const size_t at = slab.at(done.slice_begin);
    const int done_size = (int)(slab_slice_count(done) * slab.slice_size);
    result.written = write_self ? 1 : 0;
    result.largest_filtered = slab.filter ? largest_voxel(slab.filtered_map + at, 16, (size_t)done_size) : 0;
    result.largest_scale = largest_voxel(slab.scale_image + at, 8, (size_t)done_size);
    unsigned char answer[SLAB_RESULT_BYTES];
    pack_slab_result(result, answer);
    sendBytes(answer, (int)SLAB_RESULT_BYTES, 0, TAG_RESULTS);
    if (write_self)
        return;
    if (slab.filter)
        sendItems(slab.filtered_map + at, done_size, 2, 0, TAG_RESULTS);
    sendItems(slab.scale_image + at, done_size, 1, 0, TAG_RESULTS);
}

void run_slave(SharedCounters &claims)
{
    const int rank = jobRank(), nprocs = jobSize();
    const bool filter = program_kind == SCALE_FILTER;
    for (;;) {
        slave_slab slab(filter);
        if (!receive_slab(rank, &slab))
            break;
        JoinedOutput joined[2];
        bool write_self = join_outputs(slab, joined);
        const slab_range done = compute_slab(slab, claims, rank, nprocs, joined, &write_self);
        if (filter)
            print_filter_done(rank);
        send_results(slab, done, write_self);
    }
}
