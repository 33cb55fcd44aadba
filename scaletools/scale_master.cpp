/*
 * scale_master.cpp - the master of scalemap and scalefilter: reads the
 * scene, estimates the homogeneity value, hands out the slabs, computes its
 * own, collects the results and writes the output scenes.
 */
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.h"
#include "job_end.h"
#include "master_threads.h"
#include "phase_log.h"
#include "scale_kernels.h"
#include "scale_messages.h"
#include "scale_output.h"
#include "scale_slabs.h"
#include "scale_tool.h"
#include "vheader.h"
#include "vnumber.h"
#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

/* Geometry of the input scene. */
typedef struct {
    int xsize, ysize, nz, bits, largest;
    size_t slice_size, volume_size;
} scene_geometry;

static void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "%s: out of memory", what);
}

/* Ends the slaves' loops before any work was sent to them. */
static void stop_slaves(int nprocs)
{
    for (int i = 1; i < nprocs; i++)
        sendBytes(nullptr, 0, i, TAG_STOP);
}

/* Checks that the header describes a volume the tools can take and fills
   geo. Returns -1 otherwise, after one line naming the file and the
   problem when report is set. */
static int check_scene(const char *in_file, const VHeader &header, scene_geometry *geo, bool report)
{
    const VSceneSection &scn = header.scn;
    if (scn.dimension != 3) {
        if (report)
            std::fprintf(stderr, "%s: %s is a scene of dimension %d; only 3 is handled\n",
                         program_name, in_file, scn.dimension);
        return -1;
    }
    if (scn.num_of_bits != 8 && scn.num_of_bits != 16) {
        if (report)
            std::fprintf(stderr, "%s: %s has %d bits per voxel; only 8 and 16 are handled\n",
                         program_name, in_file, scn.num_of_bits);
        return -1;
    }
    if (scn.xysize[0] <= 0 || scn.xysize[1] <= 0) {
        if (report)
            std::fprintf(stderr, "%s: %s has slices of %d x %d voxels\n", program_name, in_file,
                         scn.xysize[0], scn.xysize[1]);
        return -1;
    }
    if (!scn.num_of_subscenes || scn.num_of_subscenes[0] <= 0) {
        if (report)
            std::fprintf(stderr, "%s: %s has %d slices\n", program_name, in_file,
                         scn.num_of_subscenes ? scn.num_of_subscenes[0] : 0);
        return -1;
    }
    if (scn.num_of_density_values < 1 || !scn.smallest_density_value ||
        !scn.largest_density_value || !scn.bit_fields) {
        if (report)
            std::fprintf(stderr, "%s: %s gives no density range\n", program_name, in_file);
        return -1;
    }
    char reason[300];
    if (VCheckFiniteGeometry(&header, reason, sizeof reason) != 0) {
        if (report)
            std::fprintf(stderr, "%s: %s: %s\n", program_name, in_file, reason);
        return -1;
    }
    const float largest = scn.largest_density_value[0];
    if (!std::isfinite(largest) || largest < 0.0f || largest >= 65536.0f) {
        if (report)
            std::fprintf(stderr, "%s: the largest density value %g of %s lies outside 0 to 65535\n",
                         program_name, (double)largest, in_file);
        return -1;
    }
    geo->xsize = scn.xysize[0];
    geo->ysize = scn.xysize[1];
    geo->nz = scn.num_of_subscenes[0];
    geo->bits = scn.num_of_bits;
    geo->largest = (int)largest;
    geo->slice_size = (size_t)geo->xsize * geo->ysize;
    geo->volume_size = geo->slice_size * geo->nz;
    /* Counts of voxels travel as int, in the data reader and in messages. */
    if (geo->volume_size > (size_t)INT_MAX) {
        if (report)
            std::fprintf(stderr, "%s: %s holds %zu voxels, more than %d\n", program_name, in_file,
                     geo->volume_size, INT_MAX);
        return -1;
    }
    return 0;
}

/* Opens in_file and reads its header (into *header, for the caller to
   release). Returns the stream, or null after printing why the scene
   cannot be used when report is set. */
static FILE *open_input(const char *in_file, VHeader *header, scene_geometry *geo, bool report)
{
    VInputScene input;
    const VInputScene::Outcome opened = input.open(in_file);
    if (opened == VInputScene::NOT_OPENED) {
        if (report) {
            std::printf("Can not open input file!\n");
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %s: %s\n", program_name, in_file, std::strerror(input.openError()));
        }
        return nullptr;
    }
    if (opened == VInputScene::REFUSED) {
        if (report) {
            std::fprintf(stderr, "file = %s; group = %s; element = %s\n", in_file, input.group(),
                         input.element());
            std::fprintf(stderr, "%s: the header of %s cannot be used (result %d)\n", program_name,
                         in_file, input.result());
            if (const char *hint = input.hint())
                std::fprintf(stderr, "%s\n", hint);
        }
        return nullptr;
    }
    *header = input.takeHeader();
    if (check_scene(in_file, *header, geo, report) != 0)
        return nullptr;
    return input.takeStream();
}

/* Reads the voxels after the header that open_input read, and closes in.
   Returns the volume (malloc'ed), or null after printing why when report
   is set; without report a failed allocation also gives null, where it
   otherwise ends the job. */
static void *read_voxels(FILE *in, const char *in_file, const scene_geometry &geo, bool report)
{
    const int item_size = geo.bits / 8;
    const size_t bytes = geo.volume_size * item_size;
    void *volume = report ? allocate_or_abort(bytes, "input volume") : std::malloc(bytes);
    if (!volume) {
        std::fclose(in);
        return nullptr;
    }
    if (VLocateData(in, 0) != 0) {
        if (report)
            std::fprintf(stderr, "%s: cannot find the voxel data of %s\n", program_name, in_file);
        std::fclose(in);
        std::free(volume);
        return nullptr;
    }
    int items_read = 0;
    const int want = (int)geo.volume_size;
    if (VReadData(volume, item_size, want, in, &items_read) != 0 || items_read != want) {
        if (report)
            std::fprintf(stderr, "%s: the voxel data of %s end too soon (%d of %d voxels)\n",
                         program_name, in_file, items_read, want);
        std::fclose(in);
        std::free(volume);
        return nullptr;
    }
    std::fclose(in);
    return volume;
}

/* The header and the voxels of in_file; see open_input and read_voxels. */
static void *read_input(const char *in_file, VHeader *header, scene_geometry *geo, bool report)
{
    FILE *in = open_input(in_file, header, geo, report);
    return in ? read_voxels(in, in_file, *geo, report) : nullptr;
}

struct input_prefetch {
    std::thread thread;
    bool ready = false; /* all below filled */
    VHeader header;
    scene_geometry geo;
    void *volume = nullptr;
    homogeneity_estimate estimate;
    float homogeneity_value = 0.0f;
    std::vector<long long> work;
};

input_prefetch *start_input_prefetch(const char *in_file, int processes)
{
    /* A second read of what is not a regular file (a pipe) could differ. */
    struct stat st;
    const int threads = masterThreadCount(processes - 1, nullptr);
    if (threads < 1 || stat(in_file, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    input_prefetch *p = new (std::nothrow) input_prefetch;
    if (!p)
        return nullptr;
    std::memset(&p->header, 0, sizeof p->header);
    /* The header here: its reader looks up the environment, which MPI's
       start may change meanwhile. The thread reads and computes only. */
    FILE *in = open_input(in_file, &p->header, &p->geo, false);
    if (!in) {
        drop_input_prefetch(p);
        return nullptr;
    }
    try {
        p->thread = std::thread([p, in, in_file, threads] {
            try {
                p->volume = read_voxels(in, in_file, p->geo, false);
                if (!p->volume)
                    return;
                const scene_geometry &g = p->geo;
                p->homogeneity_value = (float)estimate_homogeneity_quietly(
                    p->volume, g.bits, g.xsize, g.ysize, g.nz, g.largest, &p->estimate, threads);
                p->work = estimate_slice_work(p->volume, g.bits, g.xsize, g.ysize, g.nz,
                                              p->homogeneity_value, threads);
                p->ready = true;
            } catch (...) {
                /* Out of memory or of threads: the master reads again. */
            }
        });
    } catch (...) {
        std::fclose(in);
        drop_input_prefetch(p);
        return nullptr;
    }
    return p;
}

void drop_input_prefetch(input_prefetch *p)
{
    if (!p)
        return;
    if (p->thread.joinable())
        p->thread.join();
    std::free(p->volume);
    VReleaseHeader(&p->header);
    delete p;
}

/* Puts the written outputs in place together: all of them, or, on a
   failure, none (the earlier files stay). Returns 0 or -1 after one line
   naming the file. */
static int commit_outputs(VOutputFile *const *outputs, int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; i++)
        names.push_back(outputs[i] ? VOutputPath(outputs[i]) : "");
    int failed = -1;
    if (VOutputCommitAll(outputs, count, &failed) != 0) {
        std::fprintf(stderr, "%s: cannot complete output file %s: %s\n", program_name,
                     failed >= 0 ? names[failed].c_str() : "", std::strerror(errno));
        return -1;
    }
    return 0;
}

/* The line after the filtered scene is written (before the scale map). */
static void print_own_slab_line(slab_range own, const scene_geometry &geo, size_t own_size)
{
    std::printf("slice_begin = %d, slice_size = %d, chunk_size = %d, volume_size = %d \n",
                own.slice_begin, (int)geo.slice_size, (int)own_size, (int)geo.volume_size);
    std::fflush(stdout);
}

/* One run of the master, from step to step: the input, the plan, the
   results and their outputs. */
struct master_run {
    const char *in_file, *out_file;
    bool filter;
    int nprocs, threads;
    PhaseLog phases;
    VHeader header; /* the input header, reused for every output */
    scene_geometry geo;
    void *volume = nullptr;
    homogeneity_estimate estimate;
    float homogeneity_value = 0.0f;
    std::vector<long long> work;
    bool estimated = false; /* estimate, homogeneity_value and work came with the input */
    std::vector<slab_range> planned, gaps;
    unsigned short *filtered_map = nullptr;
    unsigned char *scale_image = nullptr;
    scale_output filtered, scales;
    std::vector<scale_output *> opened;
    std::thread forget;

    master_run(const char *in, const char *out, int processes, int thread_count)
        : in_file(in), out_file(out), filter(program_kind == SCALE_FILTER), nprocs(processes),
          threads(thread_count), phases(filter ? "scalefilter" : "scalemap")
    {
        std::memset(&header, 0, sizeof header);
    }
    master_run(const master_run &) = delete;
    master_run &operator=(const master_run &) = delete;
    ~master_run()
    {
        if (forget.joinable())
            forget.join();
        std::free(volume);
        std::free(filtered_map);
        std::free(scale_image);
        VReleaseHeader(&header);
    }
};

/* The master's thread count into *threads, after refusing outputs that
   would replace the input or each other and locking scalefilter's
   fixed-name scale map against another run in the same directory, before
   any output is opened (the input may have been read already, while MPI
   started). Returns 0, or -1 after one line saying why. */
static int check_threads_and_outputs(const char *in_file, const char *out_file, int nprocs, int *threads)
{
    /* The slaves wait while the master estimates (or MPI starts): their
       cores count the pairs and weigh the slices. */
    std::string problem;
    *threads = masterThreadCount(nprocs - 1, &problem);
    if (*threads < 1) {
        std::fprintf(stderr, "%s: %s\n", program_name, problem.c_str());
        return -1;
    }
    const bool filter = program_kind == SCALE_FILTER;
    const char *inputs[] = {in_file};
    const char *outputs[] = {out_file, filter ? SCALE_IMAGE_FILE : nullptr};
    char refusal[8192];
    if (VCheckOutputs(inputs, 1, outputs, 2, refusal, sizeof refusal) != 0 ||
        (filter && VOutputLock(SCALE_IMAGE_FILE, refusal, sizeof refusal) != 0)) {
        std::fprintf(stderr, "%s: %s\n", program_name, refusal);
        return -1;
    }
    return 0;
}

/* Refuses outputs larger than the free space of their file systems: the
   filtered scene (2 bytes a voxel) and the scale map (1 byte). Returns 0,
   or -1 after the line saying which. */
static int check_room(const master_run &run)
{
    const bool filter = program_kind == SCALE_FILTER;
    const long long voxels = (long long)run.geo.volume_size;
    const struct {
        const char *path;
        long long bytes;
    } sized[] = {{run.out_file, filter ? 2 * voxels : voxels}, {filter ? SCALE_IMAGE_FILE : nullptr, voxels}};
    char refusal[8192];
    for (const auto &o : sized)
        if (o.path && VOutputCheckRoom(o.path, o.bytes, refusal, sizeof refusal) != 0) {
            std::fprintf(stderr, "%s: %s\n", program_name, refusal);
            return -1;
        }
    return 0;
}

/* The input from prefetch when its steps succeeded, else read here.
   Returns 0, or -1 after the lines saying why it cannot be used. */
static int take_input(master_run &run, input_prefetch *prefetch)
{
    if (prefetch) {
        prefetch->thread.join();
        if (prefetch->ready) {
            run.header = prefetch->header;
            std::memset(&prefetch->header, 0, sizeof prefetch->header);
            run.geo = prefetch->geo;
            run.volume = prefetch->volume;
            prefetch->volume = nullptr;
            run.estimate = prefetch->estimate;
            run.homogeneity_value = prefetch->homogeneity_value;
            run.work = std::move(prefetch->work);
            run.estimated = true;
        }
    }
    if (!run.volume)
        run.volume = read_input(run.in_file, &run.header, &run.geo, true);
    return run.volume ? 0 : -1;
}

/* The homogeneity value and its lines, with the note when it falls back. */
static void estimate_homogeneity_value(master_run &run)
{
    const scene_geometry &geo = run.geo;
    if (run.estimated)
        print_homogeneity_estimate(&run.estimate, geo.nz);
    else
        run.homogeneity_value = (float)estimate_homogeneity(run.volume, geo.bits, geo.xsize, geo.ysize, geo.nz,
                                                            geo.largest, &run.estimate, run.threads);
    char reason[200];
    if (homogeneity_fallback_reason(&run.estimate, reason, sizeof reason)) {
        std::printf("%s: note: the homogeneity value falls back to %.1f: %s; a scene of wide uniform areas, "
                    "such as a skull-stripped brain on a background of 0, gives no estimate\n",
                    program_name, SCALE_FALLBACK_HOMOGENEITY, reason);
        std::fflush(stdout);
    }
}

/* The planned slabs and the gaps between their cuts, and the results'
   volumes. Cuts in slabs of about equal work (the work of a slice depends
   on its scales), and the slices between them taken while the processes
   work, so that a process that runs slower ends with fewer: the result
   depends on none of the cuts. */
static void plan_slabs(master_run &run)
{
    const scene_geometry &geo = run.geo;
    if (run.filter)
        run.filtered_map =
            (unsigned short *)allocate_or_abort(geo.volume_size * sizeof(unsigned short), "filtered map");
    if (run.nprocs == 1)
        run.work.assign((size_t)geo.nz, 1);
    else if (!run.estimated)
        run.work = estimate_slice_work(run.volume, geo.bits, geo.xsize, geo.ysize, geo.nz, run.homogeneity_value,
                                       run.threads);
    run.planned = plan_balanced_slabs(run.work, run.nprocs);
    run.gaps = cut_gaps(plan_cuts(run.work, run.planned), geo.nz);
    run.phases.mark("plan");
    run.scale_image = (unsigned char *)allocate_or_abort(geo.volume_size, "scale image");
}

/* The outputs, which take every run of slices as it is done, so that
   little is left to write at the end; a failure to create one is reported
   there, where the outputs are completed. The slaves on this host write
   their runs into the temporaries themselves: targets are the outputs'
   for them (the filtered scene, then the scale map). */
static void open_outputs(master_run &run, scale_output_target targets[2])
{
    const scene_geometry &geo = run.geo;
    run.filtered = scale_output_for(run.out_file, run.filtered_map, 2, geo.slice_size, geo.nz, program_name);
    run.scales = scale_output_for(run.filter ? SCALE_IMAGE_FILE : run.out_file, run.scale_image, 1, geo.slice_size,
                                  geo.nz, program_name);
    if (!run.filter || scale_output_open(&run.filtered, &run.header) == 0)
        scale_output_open(&run.scales, &run.header);
    for (scale_output *o : {&run.filtered, &run.scales})
        if (o->output)
            run.opened.push_back(o);
    targets[0] = scale_output_target_of(&run.filtered);
    targets[1] = scale_output_target_of(&run.scales);
    /* With the slaves at work, another core drops the files the outputs
       replace from the page cache, which their renames would do at the end. */
    if (run.threads > 1)
        run.forget = std::thread([&run] {
            for (scale_output *o : run.opened)
                VOutputForgetDestination(o->output);
        });
}

/* Every slave's work and voxels, sent at once so that their copies
   overlap. */
static void send_work(const master_run &run, const scale_output_target targets[2])
{
    const scene_geometry &geo = run.geo;
    const int item_size = geo.bits / 8;
    const char *voxels = (const char *)run.volume;
    std::vector<unsigned char> messages((size_t)run.nprocs * SLAB_WORK_BYTES);
    SendBatch sends;
    for (int i = 1; i < run.nprocs; i++) {
        slab_work part;
        part.homogeneity_value = run.homogeneity_value;
        part.lower = run.gaps[(size_t)i - 1];
        part.upper = run.gaps[(size_t)i];
        part.planned = run.planned[(size_t)i];
        part.info = slab_info{part.lower.slice_begin, part.upper.slice_end, geo.ysize,
                              geo.xsize,              geo.bits,             geo.largest};
        part.targets[0] = targets[0];
        part.targets[1] = targets[1];
        unsigned char *message = &messages[(size_t)i * SLAB_WORK_BYTES];
        pack_slab_work(part, message);
        const slab_range window = {part.lower.slice_begin, part.upper.slice_end};
        const int count = (int)(slab_slice_count(window) * geo.slice_size);
        sends.start(message, (int)SLAB_WORK_BYTES, i, TAG_WORK);
        sends.startItems(voxels + window.slice_begin * geo.slice_size * item_size, count, item_size, i, TAG_WORK);
    }
    sends.finish();
}

/* The master's share of the two last gaps, its slices going into the
   outputs in runs of consecutive slices of about a megabyte. Returns the
   master's run of slices. */
static slab_range compute_own_slices(master_run &run, SharedCounters &claims)
{
    const scene_geometry &geo = run.geo;
    const int item_size = geo.bits / 8, part = run.nprocs - 1;
    const char *voxels = (const char *)run.volume;
    slice_runs runs{scale_output_run_slices(geo.slice_size, run.filter), [&run](int first, int count) {
                        for (scale_output *o : run.opened)
                            scale_output_put(o, first, count);
                    }};
    scale_tables tables =
        build_chunk_tables(run.volume, geo.bits, geo.volume_size, geo.largest, run.homogeneity_value);
    const slab_range lower = run.gaps[(size_t)part], upper = run.gaps[(size_t)part + 1];
    const slab_range own =
        work_gaps(lower, upper, part, run.nprocs, part_claims(claims, lower, upper, part, run.planned[0]),
                  [&](int slice) {
                      const size_t at = (size_t)slice * geo.slice_size;
                      process_slices(voxels + at * item_size, geo.bits, geo.xsize, geo.ysize, 1, tables,
                                     run.scale_image + at, run.filter ? run.filtered_map + at : nullptr);
                      runs.add(slice);
                  });
    runs.finish();
    free_chunk_tables(&tables);
    return own;
}

/* The result of the slave of the probed message: its run of slices, whose
   values it wrote into the outputs itself or sends now, to be written at
   their places. Ends the job when the message is not a result of a run
   within the slave's gaps. */
static slab_range receive_result(master_run &run, const ProbedMessage &probe)
{
    if (probe.tag != TAG_RESULTS || probe.source < 1 || probe.source >= run.nprocs)
        jobAbort(1, std::string(program_name) + ": a message with tag " + std::to_string(probe.tag) +
                        " from process " + std::to_string(probe.source) + " where results were due");
    const int i = probe.source;
    if (probe.count != (int)SLAB_RESULT_BYTES)
        jobAbort(1, std::string(program_name) + ": a result of " + std::to_string(probe.count) +
                        " bytes from process " + std::to_string(i));
    unsigned char message[SLAB_RESULT_BYTES];
    receiveProbed(probe, message);
    const slab_result result = unpack_slab_result(message);
    const slab_range slab = {result.info.slice_begin, result.info.slice_end};
    const slab_range lower = run.gaps[(size_t)i - 1], upper = run.gaps[(size_t)i];
    if (slab.slice_end < slab.slice_begin - 1 || slab.slice_begin < lower.slice_begin ||
        slab.slice_end > upper.slice_end) {
        jobAbort(1, std::string(program_name) + ": slave " + std::to_string(i) + " returned slices " +
                        std::to_string(slab.slice_begin) + " - " + std::to_string(slab.slice_end) +
                        " outside its slices " + std::to_string(lower.slice_begin) + " - " +
                        std::to_string(upper.slice_end));
    }
    if (result.written == 1) {
        /* Written into the temporaries by the slave. */
        scale_output_note(&run.filtered, slab.slice_begin, slab_slice_count(slab), (unsigned)result.largest_filtered);
        scale_output_note(&run.scales, slab.slice_begin, slab_slice_count(slab), (unsigned)result.largest_scale);
        return slab;
    }
    const size_t offset = (size_t)slab.slice_begin * run.geo.slice_size;
    const int count = (int)(slab_slice_count(slab) * run.geo.slice_size);
    if (run.filter)
        receiveItems(run.filtered_map + offset, count, 2, i, TAG_RESULTS);
    receiveItems(run.scale_image + offset, count, 1, i, TAG_RESULTS);
    for (scale_output *o : run.opened)
        scale_output_put(o, slab.slice_begin, slab_slice_count(slab));
    return slab;
}

/* Every process's run of slices (element r rank r's, the master's own
   first), the slaves' taken as they arrive. Ends the job unless in rank
   order 1, ..., P-1, 0 they continue one another from slice 0 to the
   last. */
static std::vector<slab_range> receive_results(master_run &run, slab_range own)
{
    std::vector<slab_range> slabs((size_t)run.nprocs);
    slabs[0] = own;
    for (int received = 1; received < run.nprocs; received++) {
        /* Asleep while the slaves finish. */
        const ProbedMessage probe = awaitAnyMessage();
        const slab_range slab = receive_result(run, probe);
        slabs[(size_t)probe.source] = slab;
    }
    int next = 0;
    for (int i = 1; i < run.nprocs; i++) {
        if (slabs[(size_t)i].slice_begin != next)
            jobAbort(1, std::string(program_name) + ": slave " + std::to_string(i) + " returned slices " +
                            std::to_string(slabs[(size_t)i].slice_begin) + " - " +
                            std::to_string(slabs[(size_t)i].slice_end) + " where slice " +
                            std::to_string(next) + " comes next");
        next = slabs[(size_t)i].slice_end + 1;
    }
    if (own.slice_begin != next || own.slice_end != run.geo.nz - 1)
        jobAbort(1, std::string(program_name) + ": the master ended with slices " +
                        std::to_string(own.slice_begin) + " - " + std::to_string(own.slice_end) +
                        " where slice " + std::to_string(next) + " comes next");
    return slabs;
}

/* The lines of the runs, known once all are done. */
static void print_slabs(const master_run &run, const std::vector<slab_range> &slabs)
{
    for (int i = 1; i < run.nprocs; i++)
        std::printf("master: allocating slice %d - %d to slave process %d.\n", slabs[(size_t)i].slice_begin,
                    slabs[(size_t)i].slice_end, i);
    std::printf("master: allocating slice %d - %d to master process %d.\n", slabs[0].slice_begin,
                slabs[0].slice_end, 0);
    std::fflush(stdout);
    if (run.filter)
        print_filter_done(0);
    std::printf("receving: done. \n");
    std::fflush(stdout);
}

/* Completes both outputs before either replaces an earlier file, then puts
   them in place together. Returns 0, or -1 after the line saying why (every
   output abandoned). */
static int write_outputs(master_run &run, slab_range own)
{
    const size_t own_size = slab_slice_count(own) * run.geo.slice_size;
    std::free(run.volume);
    run.volume = nullptr;
    if (run.forget.joinable())
        run.forget.join();
    int status = 0;
    if (run.filter) {
        status = run.filtered.output ? scale_output_finish(&run.filtered, &run.header) : -1;
        if (status != 0)
            std::fprintf(stderr, "%s\n", run.filtered.error.c_str());
    }
    if (status == 0) {
        print_own_slab_line(own, run.geo, own_size);
        status = run.scales.output ? scale_output_finish(&run.scales, &run.header) : -1;
        if (status != 0)
            std::fprintf(stderr, "%s\n", run.scales.error.c_str());
    }
    std::free(run.filtered_map);
    run.filtered_map = nullptr;
    std::free(run.scale_image);
    run.scale_image = nullptr;
    VOutputFile *written[2] = {run.filtered.output, run.scales.output};
    if (status == 0)
        return commit_outputs(written, 2);
    VOutputAbandonAll();
    return -1;
}

int run_master(const char *in_file, const char *out_file, input_prefetch *prefetch, SharedCounters &claims)
{
    const time_t start_time = std::time(nullptr);
    const int nprocs = jobSize();
    int threads = 0;
    if (check_threads_and_outputs(in_file, out_file, nprocs, &threads) != 0) {
        stop_slaves(nprocs);
        return -1;
    }
    master_run run(in_file, out_file, nprocs, threads);
    if (take_input(run, prefetch) != 0) {
        stop_slaves(nprocs);
        return -1;
    }
    run.phases.mark("read");
    if (check_room(run) != 0) {
        stop_slaves(nprocs);
        return -1;
    }
    estimate_homogeneity_value(run);
    run.phases.mark("estimate");
    plan_slabs(run);
    scale_output_target targets[2];
    open_outputs(run, targets);
    send_work(run, targets);
    run.phases.mark("distribute");
    const slab_range own = compute_own_slices(run, claims);
    run.phases.mark("own slab");
    const std::vector<slab_range> slabs = receive_results(run, own);
    run.phases.mark("wait+receive");
    print_slabs(run, slabs);
    stop_slaves(nprocs);
    if (write_outputs(run, own) != 0)
        return -1;

    run.phases.mark("write");
    run.phases.write(nprocs);
    std::printf("master: done. \n");
    const time_t end_time = std::time(nullptr);
    std::printf("Total computation last:%f seconds\n", std::difftime(end_time, start_time));
    std::fflush(stdout);
    return 0;
}
