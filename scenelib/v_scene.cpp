// The scene-data layer: header results, an input scene, a fresh scene
// header, a deep copy.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "v_internal.h"
#include "vprogram.h"
#include "vscene.h"

// Builds, copies and holds scene headers, and sorts the result codes of reading one.
// VInitSceneHeader fills a header with arrays of its own; VCopyHeader starts from a byte copy and
// gives it separate blocks for its arrays and texts. Both pass a half-built header to
// VReleaseHeader when memory runs out. VInputScene owns one stream and one header: open() drops
// what it held, reads the new header and lets VHeaderResultUsable choose between OPENED and
// REFUSED. takeStream and takeHeader hand ownership to the caller; giveBack, run by open() and the
// destructor, releases what was not taken.
int VHeaderResultUsable(int result) {
    return result == V_OK || result == V_STATUS_MISSING_1D || result == V_STATUS_MISSING_2;
}

// Accepts one code more than VHeaderResultUsable, namely V_STATUS_MISSING_1. A result can
// therefore pass here although VInputScene::open answers REFUSED for it.
int VHeaderResultWhole(int result) { return VHeaderResultUsable(result) || result == V_STATUS_MISSING_1; }

namespace {

// Returns zero-filled entries, at least one, because calloc may answer NULL for an empty request
// and that would look like a failure. ok is cleared on failure and left alone on success, so one
// test can cover several calls.
template <typename T>
T *newEntries(long long count, bool &ok) {
    T *p = static_cast<T *>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
    if (!p) ok = false;
    return p;
}

}  // namespace

// The header owns the arrays allocated here; locations is copied, so the caller keeps its own.
// After V_ERR_MEMORY the header has already been released. nx, ny, nz and bits are stored as short
// and must fit that type.
int VInitSceneHeader(VHeader *vh, int nx, int ny, int nz, int bits, float pixel_x, float pixel_y,
                     const float *locations, float smallest, float largest, int items) {
    // Clears every flag and pointer, so items not set below count as absent and a failed
    // allocation leaves no stray pointer behind. Arrays that vh owned before are not freed by
    // this.
    std::memset(vh, 0, sizeof *vh);
    std::strcpy(vh->gen.recognition_code, V_RECOGNITION_CODE);
    vh->gen.recognition_code_valid = 1;
    vh->gen.data_set_type = 0;
    vh->gen.data_set_type_valid = 1;

    bool ok = true;
    VSceneSection &s = vh->scn;
    s.dimension = 3;
    s.dimension_valid = 1;
    s.num_of_density_values = 1;
    s.num_of_density_values_valid = 1;
    s.smallest_density_value = newEntries<float>(1, ok);
    s.largest_density_value = newEntries<float>(1, ok);
    s.num_of_integers = 1;
    s.num_of_integers_valid = 1;
    s.num_of_bits = static_cast<short>(bits);
    s.num_of_bits_valid = 1;
    s.bit_fields = newEntries<short>(2, ok);
    s.xysize[0] = static_cast<short>(nx);
    s.xysize[1] = static_cast<short>(ny);
    s.xysize_valid = 1;
    s.num_of_subscenes = newEntries<short>(1, ok);
    s.xypixsz[0] = pixel_x;
    s.xypixsz[1] = pixel_y;
    s.xypixsz_valid = 1;
    s.loc_of_subscenes = newEntries<float>(nz, ok);
    if (items & V_SCENE_FRAME) {
        s.domain = newEntries<float>(12, ok);
        s.measurement_unit = newEntries<short>(3, ok);
        s.signed_bits = newEntries<short>(1, ok);
    }
    // One test covers all the allocations above. It has to come before the writes through these
    // pointers below.
    if (!ok) {
        VReleaseHeader(vh);
        return V_ERR_MEMORY;
    }
    s.smallest_density_value[0] = smallest;
    s.smallest_density_value_valid = 1;
    s.largest_density_value[0] = largest;
    s.largest_density_value_valid = 1;
    s.bit_fields[0] = 0;
    // First and last bit of a value: 16 bits give the pair 0 and 15.
    s.bit_fields[1] = static_cast<short>(bits - 1);
    s.bit_fields_valid = 1;
    s.num_of_subscenes[0] = static_cast<short>(nz);
    s.num_of_subscenes_valid = 1;
    // Without locations the index itself becomes the position, so nz = 3 gives 0, 1, 2.
    for (int z = 0; z < nz; ++z) s.loc_of_subscenes[z] = locations ? locations[z] : static_cast<float>(z);
    s.loc_of_subscenes_valid = 1;
    if (items & V_SCENE_FRAME) {
        for (int k = 0; k < 3; ++k) {
            // Entries 3, 7 and 11 become 1 and the other nine keep the 0 from newEntries: three
            // zeros followed by a 3 by 3 identity matrix.
            s.domain[3 + 4 * k] = 1.0f;
            s.measurement_unit[k] = 3;
        }
        s.domain_valid = 1;
        s.measurement_unit_valid = 1;
        // The single signed_bits entry keeps the 0 from newEntries, so setting its flag is enough.
        s.signed_bits_valid = 1;
    }
    return V_OK;
}

namespace {

// Replaces *item (pointing into the source) by a copy of its `count`
// entries, or NULL when it is not flagged valid or holds no entries.
class Copier {
public:
    // Cleared by a failed allocation and not set again, so VCopyHeader can go through all the
    // items and test it once.
    bool ok = true;

    template <typename T>
    void entries(T *&item, unsigned valid, long long count) {
        const T *from = item;
        // Detached from the source before any return, so that releasing the copy later cannot free
        // the source's block.
        item = nullptr;
        if (!valid || !from || count <= 0) return;
        item = static_cast<T *>(std::malloc(static_cast<size_t>(count) * sizeof(T)));
        if (!item) {
            ok = false;
            return;
        }
        std::memcpy(item, from, static_cast<size_t>(count) * sizeof(T));
    }

    void text(char *&item, unsigned valid) {
        const char *from = item;
        item = nullptr;
        if (!valid || !from) return;
        size_t n = std::strlen(from) + 1;
        item = static_cast<char *>(std::malloc(n));
        if (!item) {
            ok = false;
            return;
        }
        std::memcpy(item, from, n);
    }

    // Entry 0 of the descriptor is the table's length. A descriptor that is not flagged gives
    // length 0 and so a NULL table.
    void lookup(short *&table, unsigned valid, const short descriptor[3], unsigned descriptor_valid) {
        entries(table, valid, descriptor_valid ? descriptor[0] : 0);
    }
};

}  // namespace

// dst is overwritten without being released, so it must not own arrays beforehand. On failure dst
// is released and src stays as it was.
int VCopyHeader(VHeader *dst, const VHeader *src) {
    // Brings over the fixed-size fields and the flags. The pointers copied with them still lead
    // into src until the Copier has replaced them.
    std::memcpy(dst, src, sizeof *dst);
    Copier c;

    VGeneralSection &g = dst->gen;
    c.text(g.private_string_1, g.private_string_1_valid);
    c.text(g.private_string_2, g.private_string_2_valid);
    c.text(g.acq_string, g.acq_string_valid);
    c.lookup(g.gray_lookup_data, g.gray_lookup_data_valid, g.gray_descriptor, g.gray_descriptor_valid);
    c.lookup(g.red_lookup_data, g.red_lookup_data_valid, g.red_descriptor, g.red_descriptor_valid);
    c.lookup(g.green_lookup_data, g.green_lookup_data_valid, g.green_descriptor, g.green_descriptor_valid);
    c.lookup(g.blue_lookup_data, g.blue_lookup_data_valid, g.blue_descriptor, g.blue_descriptor_valid);

    VSceneSection &s = dst->scn;
    {
        const long long D = s.dimension, V = s.num_of_density_values, I = s.num_of_integers;
        c.entries(s.domain, s.domain_valid, v_entries_product(D, D + 1));
        c.entries(s.axis_text, s.axis_text_valid, D);
        c.entries(s.measurement_unit, s.measurement_unit_valid, D);
        c.entries(s.density_measurement_unit, s.density_measurement_unit_valid, V);
        c.entries(s.smallest_density_value, s.smallest_density_value_valid, V);
        c.entries(s.largest_density_value, s.largest_density_value_valid, V);
        c.entries(s.signed_bits, s.signed_bits_valid, I);
        c.entries(s.bit_fields, s.bit_fields_valid, v_entries_product(2, V));
        const short *subscenes = s.num_of_subscenes;
        // Both counts are taken while the local pointer still leads to the source's list. In
        // dimension 3 a list starting with 40 gives 1 entry and 40 locations.
        long long entries = s.num_of_subscenes_valid ? v_nested_entries(subscenes, static_cast<int>(D)) : 0;
        long long locations = s.loc_of_subscenes_valid ? v_sum_entries(subscenes, entries) : 0;
        c.entries(s.loc_of_subscenes, s.loc_of_subscenes_valid, locations);
        c.entries(s.num_of_subscenes, s.num_of_subscenes_valid, entries);
        c.text(s.description, s.description_valid);
    }

    VStructureSection &t = dst->str;
    {
        const long long D = t.dimension;
        // A structure or element count that is not flagged stands for 1. write_structure uses the
        // same rule, and the two must agree on the array sizes.
        const long long S = t.num_of_structures_valid ? t.num_of_structures : 1;
        const long long E = t.num_of_elements_valid ? t.num_of_elements : 1;
        const long long C = t.num_of_components_in_TSE, N = t.num_of_components_in_NTSE;
        c.entries(t.domain, t.domain_valid, v_entries_product(S, D, D + 1));
        c.entries(t.axis_text, t.axis_text_valid, D);
        c.entries(t.measurement_unit, t.measurement_unit_valid, D);
        c.entries(t.structure_text, t.structure_text_valid, S);
        c.entries(t.num_of_TSE, t.num_of_TSE_valid, S);
        c.entries(t.num_of_NTSE, t.num_of_NTSE_valid, S);
        c.entries(t.TSE_measurement_unit, t.TSE_measurement_unit_valid, C);
        c.entries(t.NTSE_measurement_unit, t.NTSE_measurement_unit_valid, N);
        c.entries(t.smallest_value, t.smallest_value_valid, v_entries_product(S, C));
        c.entries(t.largest_value, t.largest_value_valid, v_entries_product(S, C));
        c.entries(t.signed_bits_in_TSE, t.signed_bits_in_TSE_valid, t.num_of_integers_in_TSE);
        c.entries(t.bit_fields_in_TSE, t.bit_fields_in_TSE_valid, v_entries_product(2, C));
        c.entries(t.signed_bits_in_NTSE, t.signed_bits_in_NTSE_valid, t.num_of_integers_in_NTSE);
        c.entries(t.bit_fields_in_NTSE, t.bit_fields_in_NTSE_valid, v_entries_product(2, N));
        const short *samples = t.num_of_samples;
        long long entries = t.num_of_samples_valid ? v_nested_entries(samples, static_cast<int>(D)) : 0;
        long long locations = t.loc_of_samples_valid ? v_sum_entries(samples, entries) : 0;
        c.entries(t.loc_of_samples, t.loc_of_samples_valid, locations);
        c.entries(t.num_of_samples, t.num_of_samples_valid, entries);
        c.entries(t.description_of_element, t.description_of_element_valid, E);
        c.entries(t.parameter_vectors, t.parameter_vectors_valid, v_entries_product(E, S));
        c.entries(t.min_max_coordinates, t.min_max_coordinates_valid, v_entries_product(D, S, 2));
        c.entries(t.volume, t.volume_valid, S);
        c.entries(t.surface_area, t.surface_area_valid, S);
        c.entries(t.rate_of_change_volume, t.rate_of_change_volume_valid, S);
        c.text(t.description, t.description_valid);
    }

    VDisplaySection &d = dst->dsp;
    {
        const long long V = d.num_of_elems;
        c.entries(d.smallest_value, d.smallest_value_valid, V);
        c.entries(d.largest_value, d.largest_value_valid, V);
        c.entries(d.signed_bits, d.signed_bits_valid, d.num_of_integers);
        c.entries(d.bit_fields, d.bit_fields_valid, v_entries_product(2, V));
        c.text(d.image_text, d.image_text_valid);
        c.entries(d.pv, d.pv_valid, d.num_of_images);
        c.text(d.description, d.description_valid);
    }

    // Tested after the last item, not at the first failure: by now the items above no longer point
    // into src, so VReleaseHeader works on the copies.
    if (!c.ok) {
        VReleaseHeader(dst);
        return V_ERR_MEMORY;
    }
    return V_OK;
}

// A result_ of -1 means that no header has been read yet; hint() relies on it.
VInputScene::VInputScene() : stream_(nullptr), result_(-1), openError_(0) {
    std::memset(&header_, 0, sizeof header_);
    group_[0] = element_[0] = '\0';
}

VInputScene::~VInputScene() { giveBack(); }

// Returns the object to its state after construction, except for path_. Clearing header_ after the
// release keeps a second call from releasing the same arrays again.
void VInputScene::giveBack() {
    closeStream();
    VReleaseHeader(&header_);
    std::memset(&header_, 0, sizeof header_);
    result_ = -1;
    openError_ = 0;
    group_[0] = element_[0] = '\0';
}

// NOT_OPENED leaves result_ at -1 and the reason in openError_. REFUSED keeps the stream and the
// header until the next open() or the destructor.
VInputScene::Outcome VInputScene::open(const char *path, const char *mode) {
    giveBack();
    path_ = path;
    // Reading goes through VOpenRead, which neither waits on a FIFO nor
    // takes a device for a scene.
    stream_ = std::strcmp(mode, "rb") == 0 ? VOpenRead(path) : std::fopen(path, mode);
    if (!stream_) {
        // Saved at once, before another library call can change errno.
        openError_ = errno;
        return NOT_OPENED;
    }
    result_ = VReadHeader(stream_, &header_, group_, element_);
    return VHeaderResultUsable(result_) ? OPENED : REFUSED;
}

const char *VInputScene::hint() const {
    if (result_ == -1 || VHeaderResultUsable(result_)) return nullptr;
    return VHeaderProblemHint(path_.c_str(), result_);
}

void VInputScene::closeStream() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
}

// The struct copy carries the pointers along, and clearing header_ keeps giveBack from releasing
// them too. The caller now has to release the header.
VHeader VInputScene::takeHeader() {
    VHeader taken = header_;
    std::memset(&header_, 0, sizeof header_);
    return taken;
}

// The caller now has to close the stream; with stream_ cleared, closeStream leaves it alone.
FILE *VInputScene::takeStream() {
    FILE *taken = stream_;
    stream_ = nullptr;
    return taken;
}
