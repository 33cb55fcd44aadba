/*
 * slave.cpp - the fuzzyseg slave loop.
 *
 * A slave receives object_info (tag 3), scale_info (4), its chunk_info (5)
 * and its voxels (6); computes scale, affinities and, cycle after cycle,
 * connectivity; and answers in the order the master expects: the optional
 * scale (11) and z affinity (12) images, one tag-13 answer per cycle (7, 8),
 * the whole chunk's connectivity after tag 2, and it leaves on tag 1.
 */
#include "fuzzyseg.h"
#include "job_end.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame.h"
#include "fuzzy_kernels.h"

namespace {

/* What a slave holds from message to message: the master's records, its
   chunk with the arrays computed on it, and the buffers it receives into. */
struct slave_state {
    chunk_info_t info;
    object_info_t objects;
    scale_info_t scale;
    fuzzy_chunk chunk;
    void *voxels;             /* the chunk's voxels while they are needed */
    seed_record *seeds;
    int seed_capacity;
};

// Callers use the result without testing it, so this relies on jobAllocate not returning after a
// failure.
void *allocate_or_abort(size_t bytes, const char *what)
{
    return jobAllocate(bytes, jobStatusFromErrno, "fuzzyseg slave: out of memory for %s (%zu bytes)", what, bytes);
}

/* The chunk's geometry and the parameters from the records. */
void take_chunk_info(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const chunk_info_t &info = st.info;
    const object_info_t &objects = st.objects;
    const scale_info_t &scale = st.scale;
    c.pcol = info.pcol;
    c.prow = info.prow;
    c.num_of_slices = info.num_of_slices;
    c.overlap_slices = info.overlap_slices;
    c.depth = info.num_of_slices + info.overlap_slices;
    c.pixel_size_x = info.pixel_size_x;
    c.pixel_size_y = info.pixel_size_y;
    c.slice_spacing = info.slice_spacing;
    c.num_of_bits = info.num_of_bits;
    c.num_of_objects = objects.num_of_objects;
    c.object_mean = objects.mean;
    c.object_sigma = objects.sigma;
    c.max_scale = scale.max_scale;
    c.tolerance = scale.tolerance;
    c.cutoff_threshold = scale.cutoff_threshold;
    c.weight_function = scale.weight_function;
}

/* Tag 6: the chunk's voxels, into st.voxels. */
void receive_voxels(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const size_t voxels = chunk_voxels(c);
    if (c.num_of_bits == 8) {
        st.voxels = allocate_or_abort(voxels, "the chunk");
        int bytes = receive_array(anySource, anyTag, st.voxels, voxels);
        printf("slave, chunk, after recv 5, %d \n", bytes);
        c.data8 = static_cast<const uint8_t *>(st.voxels);
    } else {
        st.voxels = allocate_or_abort(voxels * 2, "the chunk");
        int bytes = receive_array(anySource, anyTag, st.voxels, voxels * 2);
        printf("slave receiving ... chunck_size = %d \n", static_cast<int>(voxels));
        printf("slave, chunk, after recv 5, %d \n", bytes);
        c.data16 = static_cast<const uint16_t *>(st.voxels);
    }
}

/* The arrays computed on the chunk, the Gaussian tables and the scale
   shells. */
void prepare_chunk(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const size_t voxels = chunk_voxels(c);
    c.scale_image = static_cast<uint8_t *>(allocate_or_abort(voxels, "the scale image"));
    c.x_affinity = static_cast<uint16_t *>(allocate_or_abort(voxels * 2, "the x affinities"));
    c.y_affinity = static_cast<uint16_t *>(allocate_or_abort(voxels * 2, "the y affinities"));
    c.z_affinity = static_cast<uint16_t *>(allocate_or_abort(voxels * 2, "the z affinities"));
    c.material_map = static_cast<float *>(allocate_or_abort(voxels * sizeof(float), "the material map"));

    printf("slave, come to work, scale_info.sigma = %f, chunk_info.largest_intensity = %d \n", st.scale.sigma,
           st.info.largest_intensity);
    c.table_size = table_entries(st.info.largest_intensity, chunk_max_value(c));
    c.scale_map = static_cast<float *>(allocate_or_abort(sizeof(float) * c.table_size, "the scale table"));
    c.homogeneity_map = static_cast<float *>(allocate_or_abort(sizeof(float) * c.table_size, "the homogeneity table"));
    fill_gaussian_tables(c.scale_map, c.homogeneity_map, c.table_size, st.scale.sigma);
    printf("scale_map[4] = %f, scale_map[50]=%f, scale_map[600] = %f, %f\n", c.scale_map[4], c.scale_map[50],
           c.scale_map[600], c.scale_map[2700]);

    if (c.shells.offsets == NULL) {
        double fx, fy, fz;
        compute_voxel_factors(c.pixel_size_x, c.pixel_size_y, c.slice_spacing, &fx, &fy, &fz);
        if (build_scale_shells(&c.shells, c.max_scale, fx, fy, fz) != 0) {
            jobAbort(jobStatusFromErrno, "fuzzyseg slave: out of memory for the scale shells");
        }
    }
}

/* The affinities of the chunk: from the objects' features alone, or from
   homogeneity and material combined. */
void compute_affinities(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const size_t voxels = chunk_voxels(c);
    if (st.info.object_affn_flag) {
        for (size_t i = 0; i < voxels; i++)
            c.x_affinity[i] = c.y_affinity[i] = c.z_affinity[i] = 1;
        compute_material(c);
        feature_affinity_only(c);
    } else {
        c.scratch = static_cast<double *>(allocate_or_abort(sizeof(double) * chunk_scratch_entries(c), "the work space"));
        compute_homogeneity_affinity(c);
        free(c.scratch);
        c.scratch = NULL;
        compute_material(c);
        combine_affinity(c);
    }
}

/* Frees what the tracking does not need: the voxels, the material map and
   the tables. */
void drop_chunk_inputs(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    free(st.voxels);
    st.voxels = NULL;
    c.data8 = NULL;
    c.data16 = NULL;
    free(c.material_map);
    c.material_map = NULL;
    free(c.scale_map);
    free(c.homogeneity_map);
    c.scale_map = c.homogeneity_map = NULL;
}

/* Tag 6: the chunk's voxels, then scale and affinities, each image sent to
   the master when it asked for it. */
void compute_chunk(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    receive_voxels(st);
    prepare_chunk(st);
    compute_scale(c);

    printf("scale_flag = %d, object_affn_flag = %d,  affinity_flag = %d", st.info.scale_flag,
           st.info.object_affn_flag, st.info.affinity_flag);
    if (st.info.scale_flag) {
        send_chunk_info(st.info, 0, TAG_SCALE_IMAGE);
        send_array(c.scale_image, c.num_of_slices * area, 0, TAG_SCALE_IMAGE);
    }
    compute_affinities(st);
    if (st.info.affinity_flag) {
        send_chunk_info(st.info, 0, TAG_AFFINITY_IMAGE);
        send_array(c.z_affinity, 2 * c.num_of_slices * area, 0, TAG_AFFINITY_IMAGE);
    }
    drop_chunk_inputs(st);
    printf("*** Pass by here, slave 3, %d\n", c.num_of_slices);
}

/* Tag 7: the exchange cycles until tag 2, then the whole chunk. One
   propagation runs through all cycles: each cycle adds its seeds and goes
   down to the cycle's threshold. */
void track_cycles(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    const size_t voxels = chunk_voxels(c);
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    if (c.connectivity_map == NULL)
        c.connectivity_map = static_cast<uint16_t *>(allocate_or_abort(voxels * 2, "the connectivity map"));
    track_session session = {NULL, NULL};
    if (track_open(c, session) != 0) {
        track_close(session);
        jobEnd(-1);
    }
    /* What the master holds of the two shared slices; the answers carry
       only what changed. */
    std::vector<uint16_t> reported_first, reported_overlap, update;
    try {
        reported_first.assign(area, 0);
        reported_overlap.assign(c.overlap_slices > 0 ? area : 0, 0);
    } catch (const std::bad_alloc &) {
        jobAbort(jobStatusFromErrno, "fuzzyseg slave: out of memory for the shared slices");
    }
    cycle_order order;
    int tag = receive_cycle_order(&order);
    while (tag != TAG_CYCLES_OVER) {
        const int count = order.seed_count;
        if (count != 0) {
            if (count > st.seed_capacity) {
                free(st.seeds);
                st.seeds = static_cast<seed_record *>(
                    allocate_or_abort(sizeof(seed_record) * static_cast<size_t>(count), "the seed buffer"));
                st.seed_capacity = count;
            }
            receive_seeds(st.seeds, count);
            if (track_seed(c, session, st.seeds, count) != 0) {
                track_close(session);
                jobEnd(-1);
            }
        }
        const int pending = track_pending(session);
        if (pending >= 0 && pending >= order.threshold) {
            if (track_down_to(c, session, order.threshold) != 0) {
                track_close(session);
                jobEnd(-1);
            }
            printf("\rTracking done.\n");
            fflush(stdout);
        }
        send_chunk_info(st.info, 0, TAG_CONNECTIVITY);
        send_slice_update(c.connectivity_map, reported_first.data(), area, &update);
        if (c.overlap_slices > 0)
            send_slice_update(c.connectivity_map + c.num_of_slices * area, reported_overlap.data(), area, &update);
        const int still_queued = track_pending(session);
        send_queued(still_queued);
        if (count > 0)
            memset(st.seeds, 0, sizeof(seed_record) * static_cast<size_t>(count));
        tag = receive_cycle_order(&order);
    }
    track_close(session);
    printf("*** iteration end \n");
    send_chunk_info(st.info, 0, TAG_CONNECTIVITY);
    send_array(c.connectivity_map, 2 * c.num_of_slices * area, 0, TAG_CONNECTIVITY);
}

void release_slave(slave_state &st)
{
    fuzzy_chunk &c = st.chunk;
    free(c.scale_image);
    free(c.x_affinity);
    free(c.y_affinity);
    free(c.z_affinity);
    free(c.connectivity_map);
    free(st.seeds);
    free_scale_shells(&c.shells);
    memset(&c, 0, sizeof c);
    st.seeds = NULL;
    st.seed_capacity = 0;
}

}  // namespace

void run_slave()
{
    slave_state st;
    memset(&st, 0, sizeof st);
    for (;;) {
        /* Between phases a slave waits for the master: asleep, leaving its
           core to those that work. */
        const ProbedMessage next = awaitAnyMessage();
        switch (next.tag) {
        case TAG_EXIT: {
            int nothing;
            receive_array(next.source, next.tag, &nothing, sizeof nothing);
            release_slave(st);
            return;
        }
        case TAG_OBJECT_INFO:
            printf("slave, after recv 1, %d \n", receive_object_info(next.source, next.tag, &st.objects));
            break;
        case TAG_SCALE_INFO:
            printf("slave, after recv 2, %d \n", receive_scale_info(next.source, next.tag, &st.scale));
            break;
        case TAG_CHUNK_INFO:
            printf("slave, after recv 3, %d \n", receive_chunk_info(next.source, next.tag, &st.info));
            take_chunk_info(st);
            printf("chunk_info.num_of_bits = %d \n", st.info.num_of_bits);
            break;
        case TAG_CHUNK_DATA:
            compute_chunk(st);
            break;
        case TAG_SEED_COUNT:
            track_cycles(st);
            break;
        default: {
            /* Not a message of this protocol: take it off the queue so that
               the next probe sees the following one. */
            void *junk = allocate_or_abort(static_cast<size_t>(next.count), "a stray message");
            receiveProbed(next, junk);
            free(junk);
            break;
        }
        }
    }
}
