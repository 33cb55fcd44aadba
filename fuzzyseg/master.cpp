/*
 * master.cpp - the fuzzyseg master and the program entry.
 *
 * The master cuts the scene into chunks of consecutive slices (one per
 * slave; each chunk but the last carries the two following slices as
 * overlap), sends them out, optionally collects the scale and z affinity
 * images, then runs exchange cycles: every chunk slave reports its first
 * slice and its first overlap slice (which is the next chunk's first
 * slice); wherever one side of a shared slice holds a higher connectivity
 * than the other, the other side is seeded with it for the next cycle. When
 * no value differs the chunks are collected into the 16-bit connectivity
 * scene (0 to 4096).
 */
#include "fuzzyseg.h"
#include "job_end.h"
#include "mpi_start.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "chunking.h"
#include "frame.h"
#include "parameters.h"
#include "phase_log.h"
#include "vheader.h"
#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

namespace {

const char *const affinity_image_path = "affn_image.IM0";

void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "fuzzyseg: out of memory for %s (%zu bytes)", what, bytes);
}

/* Refuses an output path whose directory does not exist or cannot be
   written, before any work is done. */
void check_output_directory(const char *path)
{
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        jobFail(1, "Can not create output file %s: directory %s is missing or not writable", path, dir.c_str());
}

/* Creates an output scene with the given header under a temporary name
   beside `path` (put in place by commit_outputs); ends the job when the
   file cannot be created or its header not written. */
VOutputFile *create_output(const char *path, const VHeader &header)
{
    VOutputFile *out = VOutputOpen(path, "w+b");
    if (out == NULL)
        jobFail(1, "Can not create output file %s: %s", path, strerror(errno));
    char group[6] = "", element[6] = "";
    int result = VWriteRunHeader(VOutputStream(out), &header, group, element);
    if (!VHeaderResultUsable(result))
        jobFail(1, "Can not write the header of %s (error %d, group %s element %s)", path, result, group, element);
    return out;
}

void write_output_data(VOutputFile *out, const char *path, int offset, const void *data, int size, int items)
{
    if (items <= 0)
        return;
    FILE *fp = VOutputStream(out);
    if (VLocateData(fp, offset) != 0)
        jobFail(1, "Can not position in output file %s", path);
    int written = 0;
    if (VWriteData(data, size, items, fp, &written) != 0 || written != items)
        jobFail(1, "Can not write the voxel data of %s: %s", path, strerror(errno));
}

/* Puts the outputs (null ones skipped) in place together: all of them, or
   none when one cannot be (the earlier files stay); ends the job then. */
void commit_outputs(VOutputFile *const *outs, const char *const *paths, int count)
{
    int failed = -1;
    if (VOutputCommitAll(outs, count, &failed) != 0)
        jobFail(1, "Can not complete output file %s: %s", paths[failed < 0 ? 0 : failed], strerror(errno));
}

/* The header fields of an output scene of `bits` bits holding 0 to largest. */
void set_output_depth(VHeader &header, int bits, float largest)
{
    header.scn.num_of_bits = static_cast<short>(bits);
    header.scn.bit_fields[1] = static_cast<short>(bits - 1);
    header.scn.smallest_density_value[0] = 0;
    header.scn.largest_density_value[0] = largest;
}

int clamp_intensity(float value)
{
    if (!(value >= 0))
        return 0;
    if (value > 65535)
        return 65535;
    return static_cast<int>(value);
}

/* What the steps of the master share: the run's parameters, the scene's
   geometry, the chunks, the collection buffers and the open outputs. */
struct master_run {
    run_parameters_t &rp;
    VHeader &header;
    int processes = 1;
    int pcol = 0, prow = 0;
    size_t area = 0;
    int slices = 0, bits = 0, voxel_bytes = 0;
    std::vector<chunk_span> chunks;
    chunk_info_t chunk{};             /* the record each chunk is sent with */
    object_info_t objects{};
    scale_info_t scale{};
    int used = 0;                     /* slaves with a chunk */
    size_t most_read = 0, most_own = 0;
    unsigned char *byte_buffer = NULL;
    uint16_t *short_buffer = NULL;
    VOutputFile *scale_output = NULL, *affinity_output = NULL;
    PhaseLog phases{"fuzzyseg"};

    explicit master_run(run_parameters_t &parameters) : rp(parameters), header(parameters.input_header) {}
};

/* Refuses, before anything is sent or written, a job of one process, bad
   parameters, outputs that would replace an input or each other, and
   output directories that cannot be written; locks the fixed-name affinity
   image against another run in the same directory. */
void check_job(master_run &m)
{
    const run_parameters_t &rp = m.rp;
    m.processes = jobSize();
    if (m.processes < 2) {
        printf("Needs at least two workstations!...\n");
        fflush(stdout);
        jobAbort(jobStatusFromErrno);
    }
    std::string problem = check_run_parameters(rp);
    if (!problem.empty())
        jobFail(1, "%s", problem.c_str());
    const char *inputs[] = {rp.input_path, rp.mask_path, rp.seed_file};
    const char *outputs[] = {rp.output_path, rp.scale_flag ? rp.scale_file : NULL,
                             rp.affinity_flag ? affinity_image_path : NULL};
    char refusal[8192];
    if (VCheckOutputs(inputs, 3, outputs, 3, refusal, sizeof refusal) != 0 ||
        (rp.affinity_flag && VOutputLock(affinity_image_path, refusal, sizeof refusal) != 0))
        jobFail(1, "%s", refusal);
    check_output_directory(rp.output_path);
    if (rp.scale_flag)
        check_output_directory(rp.scale_file);
    if (rp.affinity_flag)
        check_output_directory(affinity_image_path);
    // The connectivity and affinity scenes take 2 bytes a voxel, the scale
    // scene 1.
    const VSceneSection &scn = rp.input_header.scn;
    const long long voxels = static_cast<long long>(scn.xysize[0]) * scn.xysize[1] *
                             (scn.num_of_subscenes ? scn.num_of_subscenes[0] : 0);
    const struct {
        const char *path;
        long long bytes;
    } sized[] = {{rp.output_path, 2 * voxels},
                 {rp.scale_flag ? rp.scale_file : NULL, voxels},
                 {rp.affinity_flag ? affinity_image_path : NULL, 2 * voxels}};
    for (const auto &o : sized)
        if (o.path && VOutputCheckRoom(o.path, o.bytes, refusal, sizeof refusal) != 0)
            jobFail(1, "fuzzyseg: %s", refusal);
}

/* Sends every slave the objects' models and the scale parameters, fills the
   fields of the chunk record that all chunks share, and divides the slices. */
void divide_work(master_run &m)
{
    const run_parameters_t &rp = m.rp;
    const VHeader &header = m.header;
    m.pcol = header.scn.xysize[0];
    m.prow = header.scn.xysize[1];
    m.area = static_cast<size_t>(m.pcol) * m.prow;
    m.slices = header.scn.num_of_subscenes[0];
    m.bits = header.scn.num_of_bits;
    m.voxel_bytes = m.bits / 8;

    m.objects = object_info_t();
    m.objects.num_of_objects = rp.num_of_objects;
    for (int j = 0; j < rp.num_of_objects; j++) {
        m.objects.mean[j] = rp.object_mean[j];
        m.objects.sigma[j] = rp.object_sigma[j];
        m.objects.function[j] = rp.object_function[j];
        m.objects.mode[j] = rp.object_mode[j];
    }

    m.scale.max_scale = rp.max_scale;
    m.scale.tolerance = static_cast<float>(rp.tolerance);
    m.scale.sigma = rp.homogeneity_sigma;
    m.scale.cutoff_threshold = rp.cutoff_threshold;
    m.scale.weight_function = rp.weight_function;
    send_parameter_records(m.objects, m.scale, 1, m.processes);

    m.chunk = chunk_info_t();
    m.chunk.pcol = m.pcol;
    m.chunk.prow = m.prow;
    m.chunk.num_of_bits = m.bits;
    m.chunk.pixel_size_x = header.scn.xypixsz[0];
    m.chunk.pixel_size_y = header.scn.xypixsz[1];
    m.chunk.slice_spacing = m.slices >= 2
        ? static_cast<float>(fabsf(header.scn.loc_of_subscenes[1] - header.scn.loc_of_subscenes[0]))
        : 0;
    m.chunk.largest_intensity = clamp_intensity(header.scn.largest_density_value[0]);
    m.chunk.affinity_flag = static_cast<char>(rp.affinity_flag);
    m.chunk.scale_flag = static_cast<char>(rp.scale_flag);
    m.chunk.object_affn_flag = static_cast<char>(rp.object_affn_flag);
    m.chunk.begin_slice = 0;

    m.chunks = divide_chunks(m.slices, m.processes - 1);
    m.used = static_cast<int>(m.chunks.size());
    for (const chunk_span &span : m.chunks) {
        size_t read = static_cast<size_t>(span.num_of_slices + span.overlap_slices) * m.area;
        if (read > m.most_read)
            m.most_read = read;
        if (static_cast<size_t>(span.num_of_slices) * m.area > m.most_own)
            m.most_own = static_cast<size_t>(span.num_of_slices) * m.area;
    }
}

/* Reads each chunk's slices (with the slices it shares with the next) and
   sends them to its slave; slaves without a chunk are sent their exit. */
void distribute_chunks(master_run &m)
{
    const run_parameters_t &rp = m.rp;
    time_t t1 = time(NULL);
    FILE *in = VOpenRead(rp.input_path);
    if (in == NULL) {
        int error = errno;
        printf("Can not open input file!\n");
        fflush(stdout);
        jobFail(1, "%s: %s", rp.input_path, strerror(error));
    }
    void *read_buffer = allocate_or_abort(m.most_read * m.voxel_bytes, "the read buffer");
    /* From here on slaves hold work: a failure aborts the job. */
    jobSetRelease(nullptr);
    for (int s = 0; s < m.used; s++) {
        const chunk_span &span = m.chunks[s];
        m.chunk.first_slice = span.first_slice;
        m.chunk.num_of_slices = span.num_of_slices;
        m.chunk.last_slice = span.first_slice + span.num_of_slices - 1;
        m.chunk.overlap_slices = span.overlap_slices;
        send_chunk_info(m.chunk, s + 1, TAG_CHUNK_INFO);
        const int items = static_cast<int>((span.num_of_slices + span.overlap_slices) * m.area);
        if (VLocateData(in, static_cast<int>(span.first_slice * m.area * m.voxel_bytes)) != 0)
            jobFail(1, "Can not position in the voxel data of %s", rp.input_path);
        int items_read = 0;
        if (VReadData(read_buffer, m.voxel_bytes, items, in, &items_read) != 0 || items_read != items)
            jobFail(1, "Can not read the voxel data of %s: %d of %d voxels of slices %d to %d", rp.input_path,
                    items_read, items, span.first_slice, span.first_slice + span.num_of_slices + span.overlap_slices - 1);
        send_array(read_buffer, static_cast<size_t>(items) * m.voxel_bytes, s + 1, TAG_CHUNK_DATA);
        if (m.bits != 8)
            printf("master sending ... chunk_size = %d \n", items);
    }
    /* Slaves beyond the last chunk have nothing to do. */
    send_empty(TAG_EXIT, m.used + 1, m.processes);
    fclose(in);
    time_t t2 = time(NULL);
    printf("Reading and transfering data:%f seconds\n", difftime(t2, t1));
    m.phases.mark("distribute");
    free(read_buffer);
    m.byte_buffer = static_cast<unsigned char *>(allocate_or_abort(m.most_own, "the collection buffer"));
    m.short_buffer = static_cast<uint16_t *>(allocate_or_abort(m.most_own * 2, "the collection buffer"));
}

/* One output scene gathered from the slaves: the tag its chunks come with,
   the start of its progress line, and its voxel size (1: 8 bits, 2: 16). */
struct collection {
    int tag;
    const char *what;
    int item_size;
};

const collection scale_collection = {TAG_SCALE_IMAGE, "Collecting scale chunk scale", 1};
const collection affinity_collection = {TAG_AFFINITY_IMAGE, "Collecting chunk affinity", 2};
const collection connectivity_collection = {TAG_CONNECTIVITY, "Collecting chunk connectivity data", 2};

/* Receives every slave's chunk of one output, in rank order, and writes it
   in place in `out`. */
void collect_output(const master_run &m, const collection &c, VOutputFile *out, const char *path)
{
    void *buffer = c.item_size == 1 ? static_cast<void *>(m.byte_buffer) : static_cast<void *>(m.short_buffer);
    for (int s = 0; s < m.used; s++) {
        /* The slaves compute until they answer: the wait sleeps. */
        awaitMessage(s + 1, c.tag);
        chunk_info_t answered;
        receive_chunk_info(s + 1, c.tag, &answered);
        printf("%s from node %d...\n", c.what, s + 1);
        const int items = static_cast<int>(m.chunks[s].num_of_slices * m.area);
        receive_array(s + 1, c.tag, buffer, static_cast<size_t>(items) * c.item_size);
        write_output_data(out, path, static_cast<int>(m.chunks[s].first_slice * m.area * c.item_size), buffer,
                          c.item_size, items);
    }
}

/* The scale and affinity images, when asked for: each is created and its
   chunks gathered as soon as the slaves have computed them. */
void collect_scale_and_affinity(master_run &m)
{
    const run_parameters_t &rp = m.rp;
    printf("scale_flag = %d, affinity_flag = %d \n", rp.scale_flag, rp.affinity_flag);
    if (rp.scale_flag) {
        printf("coming here, scale_flag \n");
        time_t t1 = time(NULL);
        set_output_depth(m.header, 8, static_cast<float>(rp.max_scale));
        m.scale_output = create_output(rp.scale_file, m.header);
        collect_output(m, scale_collection, m.scale_output, rp.scale_file);
        time_t t2 = time(NULL);
        printf("scale computation:%f seconds\n", difftime(t2, t1));
    }
    if (rp.affinity_flag) {
        printf("coming here, affinity_flag \n");
        time_t t1 = time(NULL);
        set_output_depth(m.header, 16, FUZZY_FULL_CONNECTION);
        m.affinity_output = create_output(affinity_image_path, m.header);
        collect_output(m, affinity_collection, m.affinity_output, affinity_image_path);
        time_t t2 = time(NULL);
        printf("affinity computation :%f seconds\n", difftime(t2, t1));
    }
    m.phases.mark("scale_affinity");
}

/* The command-line seeds, each in the list of the chunk that holds its
   slice, at full connectivity. */
void place_seeds(const master_run &m, std::vector<seed_list> &seed_lists)
{
    const run_parameters_t &rp = m.rp;
    for (int i = 0; i < rp.num_of_seeds; i++) {
        const int x = rp.seed_table[i][0], y = rp.seed_table[i][1], z = rp.seed_table[i][2];
        printf("seed: (%d, %d, %d)\n", x, y, z);
        int k = chunk_of_slice(m.chunks, z);
        seed_lists[k].seeds.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y),
                                       static_cast<int16_t>(z - m.chunks[k].first_slice),
                                       static_cast<int16_t>(FUZZY_FULL_CONNECTION)});
    }
}

/* The answers of one cycle, in rank order: each slave's first and shared
   slices brought up to date in first_slices and overlap_slices (area
   values per slave); *update is work space. Returns the highest value any
   slave still has queued, -1 for none. */
int collect_cycle_answers(const master_run &m, uint16_t *first_slices, uint16_t *overlap_slices,
                          std::vector<uint16_t> *update)
{
    const size_t area = m.area;
    int queued = -1;
    for (int rank = 1; rank <= m.used; rank++) {
        /* The buffers keep the slices of the last cycle: the answers
           carry what changed. */
        uint16_t *first = first_slices + (rank - 1) * area;
        uint16_t *overlap = overlap_slices + (rank - 1) * area;
        printf("master, %d  \n", rank);
        ProbedMessage answer = awaitMessage(rank, anyTag);
        printf("recv length, %d \n", answer.count);
        if (answer.tag != TAG_CONNECTIVITY || answer.count <= 0)
            jobFail(1, "fuzzyseg: unexpected message (tag %d) from slave %d during tracking", answer.tag,
                    rank);
        chunk_info_t answered;
        receive_chunk_info(rank, TAG_CONNECTIVITY, &answered);
        printf("Collecting overlaping slice data from node %d...\n", rank);
        if (!receive_slice_update(rank, first, area, update) ||
            (answered.overlap_slices > 0 && !receive_slice_update(rank, overlap, area, update)))
            jobFail(1, "fuzzyseg: a shared slice from slave %d does not fit a slice of %zu voxels", rank, area);
        const int slave_queued = receive_queued(rank);
        if (slave_queued > queued)
            queued = slave_queued;
    }
    return queued;
}

/* The tracking cycles: every slave is sent its seeds and the cycle's
   threshold and answers with the connectivity of its first and shared
   slices and the highest value it still has queued; the shared slices are
   compared and give the next seeds, until a cycle changes nothing and no
   slave has anything queued. Then the slaves are told that the cycles are
   over. */
void exchange_cycles(master_run &m)
{
    const size_t area = m.area;
    const int used = m.used;
    /* Each chunk's list holds at most one seed per voxel of each of its two
       shared slices, or the command-line seeds. */
    std::vector<seed_list> seed_lists(used);
    std::vector<uint16_t> first_slices, overlap_slices, update;
    try {
        size_t capacity = 2 * area > FUZZY_MAX_SEEDS ? 2 * area : FUZZY_MAX_SEEDS;
        for (seed_list &list : seed_lists)
            list.seeds.reserve(capacity);
        first_slices.assign(area * used, 0);
        overlap_slices.assign(area * used, 0);
    } catch (const std::bad_alloc &) {
        jobAbort(jobStatusFromErrno, "fuzzyseg: out of memory for the seed lists and overlap buffers");
    }
    std::vector<const uint16_t *> first_of(used), overlap_of(used);
    for (int s = 0; s < used; s++) {
        first_of[s] = first_slices.data() + s * area;
        overlap_of[s] = overlap_slices.data() + s * area;
    }

    place_seeds(m, seed_lists);

    time_t t1 = time(NULL);
    int cycle = 0;
    int threshold = next_cycle_threshold(m.chunks.size(), FUZZY_FULL_CONNECTION + 1, highest_seed(seed_lists));
    bool more;
    do {
        printf(" fast tracking %d...\n", cycle);
        cycle++;
        for (int rank = 1; rank <= used; rank++) {
            const std::vector<seed_record> &list = seed_lists[rank - 1].seeds;
            int count = static_cast<int>(list.size());
            printf(" num_seeds[%d] =  %d \n", rank - 1, count);
            send_cycle_order(rank, cycle_order{count, threshold}, list.data());
        }
        printf("*** Pass by here, master, %i\n", m.processes);
        const int queued = collect_cycle_answers(m, first_slices.data(), overlap_slices.data(), &update);
        /* The first answers wait for the slaves' scale and affinities. */
        m.phases.mark(cycle == 1 ? "first_cycle" : "cycles");
        printf("*** Pass by here, master,after Recv \n");
        bool changed = exchange_shared_slices(m.chunks, m.pcol, m.prow, first_of, overlap_of, seed_lists);
        int highest = highest_seed(seed_lists);
        if (queued > highest)
            highest = queued;
        more = changed || queued >= 0;
        threshold = next_cycle_threshold(m.chunks.size(), threshold, highest);
    } while (more);
    time_t t2 = time(NULL);
    printf("tracking...:%f seconds\n", difftime(t2, t1));
    send_empty(TAG_CYCLES_OVER, 1, used + 1);
}

/* The connectivity scene; then every output, whole, replaces what was at
   its path, and the slaves are released. */
void collect_connectivity(master_run &m)
{
    const run_parameters_t &rp = m.rp;
    time_t t1 = time(NULL);
    set_output_depth(m.header, 16, FUZZY_FULL_CONNECTION);
    VOutputFile *out = create_output(rp.output_path, m.header);
    collect_output(m, connectivity_collection, out, rp.output_path);
    m.phases.mark("collect");
    VOutputFile *const outs[] = {out, m.scale_output, m.affinity_output};
    const char *const paths[] = {rp.output_path, rp.scale_file, affinity_image_path};
    commit_outputs(outs, paths, 3);
    m.phases.mark("commit");
    time_t t2 = time(NULL);
    printf("Collecting and writing:%f seconds...\n", difftime(t2, t1));
    send_empty(TAG_EXIT, 1, m.used + 1);
}

/* Until the chunks go out every slave waits for its first message, so a
   failure can end the job in order: each slave gets its exit message. */
void release_waiting_slaves()
{
    send_empty(TAG_EXIT, 1, jobSize());
}

}  // namespace

void run_master(run_parameters_t &rp)
{
    master_run m(rp);
    time_t t0 = time(NULL);
    check_job(m);
    divide_work(m);
    m.phases.mark("start");
    distribute_chunks(m);
    collect_scale_and_affinity(m);
    exchange_cycles(m);
    collect_connectivity(m);
    free(m.byte_buffer);
    free(m.short_buffer);
    VReleaseHeader(&m.header);
    printf("master: done. \n");
    m.phases.write(m.processes);
    time_t t3 = time(NULL);
    printf("Total computation last:%f seconds\n", difftime(t3, t0));
    fflush(stdout);
}

int fuzzyseg_main(int argc, char **argv)
{
    startMpi(&argc, &argv);
    const int rank = jobRank();
    jobLeaveInterruptsToMaster();
    if (rank == 0) {
        jobSetRelease(release_waiting_slaves);
        /* The parameters with their table of seeds are large for a stack. */
        static run_parameters_t parameters;
        parse_arguments(argc, argv, &parameters);
        run_master(parameters);
    } else {
        run_slave();
    }
    finishMpi();
    return 0;
}
