// make_corpus - writes the header fuzzer's seed corpus: small scene files
// written by the library, of every depth, with and without optional items,
// and one display and one structure file.
//   robustness_make_corpus <directory>
#include <cstdio>
#include <cstring>
#include <string>

#include "scene_fixture.h"
#include "vheader.h"
#include "vscene.h"

namespace {

using scenetest::Scene;

// Fills a scene with a repeatable pattern, so the corpus comes out the same on each run. One-bit
// scenes get 1, 0, 0, 1 and so on. Grey voxels step by 37 and wrap at 256 or 4000: in an 8-bit
// scene voxel 6 is 222 and voxel 7 is 259 - 256 = 3.
Scene ramp(int w, int h, int z, int bits) {
    Scene s(w, h, z, bits);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(bits == 1 ? i % 3 == 0 : i * 37 % (bits == 8 ? 256 : 4000));
    return s;
}

// A scene with many general items and a description, written through
// VWriteHeader directly.
bool writeRichScene(const std::string &path) {
    // 3 x 2 x 2 voxels of 8 bits make 12 bytes, the size of the data block written below; change
    // one and the other must follow.
    Scene s = ramp(3, 2, 2, 8);
    // One location for each of the two slices.
    s.locations = {0.5f, 2.25f};
    VHeader vh = scenetest::makeHeader(s);
    std::strcpy(vh.gen.date, "20261221");
    vh.gen.date_valid = 1;
    std::strcpy(vh.gen.time, "093000");
    vh.gen.time_valid = 1;
    std::strcpy(vh.gen.ident_text_1, "seed scene");
    vh.gen.ident_text_1_valid = 1;
    std::strcpy(vh.gen.file_name_1, "out.IM0");
    vh.gen.file_name_1_valid = 1;
    // Pointer items are given heap memory by strdup or calloc, since freeHeader is called on the
    // whole header after the write.
    vh.gen.private_string_1 = strdup("private text");
    vh.gen.private_string_1_valid = 1;
    vh.gen.kvp[0] = 120.0f;
    vh.gen.kvp[1] = 80.0f;
    vh.gen.kvp_valid = 1;
    // The first value, 2, equals the number of shorts allocated for gray_lookup_data below, which
    // holds 0 and 255.
    vh.gen.gray_descriptor[0] = 2;
    vh.gen.gray_descriptor[1] = 0;
    vh.gen.gray_descriptor[2] = 16;
    vh.gen.gray_descriptor_valid = 1;
    vh.gen.gray_lookup_data = static_cast<short *>(calloc(2, sizeof(short)));
    vh.gen.gray_lookup_data[1] = 255;
    vh.gen.gray_lookup_data_valid = 1;
    vh.scn.description = strdup("seed scene with a description ");
    vh.scn.description_valid = 1;
    // One slot for each of the three axes; calloc leaves the rest of each slot zero.
    vh.scn.axis_text = static_cast<VSlot *>(calloc(3, sizeof(VSlot)));
    std::strcpy(vh.scn.axis_text[0], "x");
    std::strcpy(vh.scn.axis_text[1], "y");
    std::strcpy(vh.scn.axis_text[2], "z");
    vh.scn.axis_text_valid = 1;
    FILE *fp = std::fopen(path.c_str(), "wb+");
    if (!fp) return false;
    char group[6], element[6];
    int rc = VWriteHeader(fp, &vh, group, element);
    scenetest::freeHeader(vh);
    unsigned char data[12];
    for (int i = 0; i < 12; ++i) data[i] = static_cast<unsigned char>(i * 20);
    int written = 0;
    // The && keeps the voxel data from being written after a header that failed. The header only
    // has to be usable here, while writeOther asks for a whole one.
    bool ok = VHeaderResultUsable(rc) && VWriteData(data, 1, 12, fp, &written) == 0;
    return VCloseData(fp) == 0 && ok;  // VCloseData releases fp whatever happened
}

// Writes a header record of another kind with a few data bytes.
bool writeOther(const std::string &path, VHeader &vh) {
    // Callers set data_set_type and fill their own section; the items common to both kinds are set
    // here. The header is freed once written, so a caller must not use its pointers afterwards.
    std::strcpy(vh.gen.recognition_code, V_RECOGNITION_CODE);
    vh.gen.recognition_code_valid = 1;
    vh.gen.data_set_type_valid = 1;
    FILE *fp = std::fopen(path.c_str(), "wb+");
    if (!fp) return false;
    char group[6], element[6];
    int rc = VWriteHeader(fp, &vh, group, element);
    scenetest::freeHeader(vh);
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int written = 0;
    bool ok = VHeaderResultWhole(rc) && VWriteData(data, 1, 8, fp, &written) == 0;
    return VCloseData(fp) == 0 && ok;  // VCloseData releases fp whatever happened
}

// A display record of two 2 x 2 images at 8 bits, which is 8 bytes and matches the data block in
// writeOther. The memset clears the valid flags and pointers, so only the items set here are
// marked present.
bool writeDisplay(const std::string &path) {
    VHeader vh;
    std::memset(&vh, 0, sizeof vh);
    vh.gen.data_set_type = 200;
    VDisplaySection &d = vh.dsp;
    d.dimension = 2;
    d.dimension_valid = 1;
    d.measurement_unit[0] = d.measurement_unit[1] = 3;
    d.measurement_unit_valid = 1;
    d.num_of_elems = 1;
    d.num_of_elems_valid = 1;
    // One entry, as num_of_elems is 1; calloc already makes the smallest value 0, so only the
    // largest needs setting.
    d.smallest_value = static_cast<float *>(calloc(1, sizeof(float)));
    d.smallest_value_valid = 1;
    d.largest_value = static_cast<float *>(calloc(1, sizeof(float)));
    d.largest_value[0] = 255.0f;
    d.largest_value_valid = 1;
    d.num_of_integers = 1;
    d.num_of_integers_valid = 1;
    d.signed_bits = static_cast<short *>(calloc(1, sizeof(short)));
    d.signed_bits_valid = 1;
    d.num_of_bits = 8;
    d.num_of_bits_valid = 1;
    // The pair is 0 and 7, the first and last of the 8 bits set in num_of_bits.
    d.bit_fields = static_cast<short *>(calloc(2, sizeof(short)));
    d.bit_fields[1] = 7;
    d.bit_fields_valid = 1;
    d.num_of_images = 2;
    d.num_of_images_valid = 1;
    d.xysize[0] = 2;
    d.xysize[1] = 2;
    d.xysize_valid = 1;
    d.xypixsz[0] = d.xypixsz[1] = 0.5f;
    d.xypixsz_valid = 1;
    d.image_text = strdup("two images");
    d.image_text_valid = 1;
    // One value for each of the two images, 0 and 1.
    d.pv = static_cast<short *>(calloc(2, sizeof(short)));
    d.pv[1] = 1;
    d.pv_valid = 1;
    d.description = strdup("seed display");
    d.description_valid = 1;
    return writeOther(path, vh);
}

// A structure record, type 100 where the display uses 200. num_of_structures is 1, so each of the
// arrays num_of_TSE, num_of_NTSE and volume has a single entry; raising the count means enlarging
// all three.
bool writeStructure(const std::string &path) {
    VHeader vh;
    std::memset(&vh, 0, sizeof vh);
    vh.gen.data_set_type = 100;
    VStructureSection &t = vh.str;
    t.dimension = 3;
    t.dimension_valid = 1;
    t.num_of_structures = 1;
    t.num_of_structures_valid = 1;
    t.num_of_TSE = static_cast<int *>(calloc(1, sizeof(int)));
    t.num_of_TSE[0] = 2;
    t.num_of_TSE_valid = 1;
    t.num_of_NTSE = static_cast<int *>(calloc(1, sizeof(int)));
    t.num_of_NTSE[0] = 1;
    t.num_of_NTSE_valid = 1;
    t.num_of_components_in_TSE = 1;
    t.num_of_components_in_TSE_valid = 1;
    t.num_of_components_in_NTSE = 1;
    t.num_of_components_in_NTSE_valid = 1;
    t.num_of_bits_in_TSE = 16;
    t.num_of_bits_in_TSE_valid = 1;
    t.num_of_bits_in_NTSE = 8;
    t.num_of_bits_in_NTSE_valid = 1;
    t.xysize[0] = t.xysize[1] = 1.0f;
    t.xysize_valid = 1;
    t.volume = static_cast<float *>(calloc(1, sizeof(float)));
    t.volume[0] = 12.5f;
    t.volume_valid = 1;
    t.description = strdup("seed structure");
    t.description_valid = 1;
    return writeOther(path, vh);
}

}  // namespace

// Exits with 2 for a wrong command line and 1 when a seed cannot be written, stopping at the first
// failure; seeds already written stay in the directory.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    scenetest::useShippedEnvironment();
    std::string dir = argv[1];
    // writeScene's failures are caught here as exceptions, while the three writers below report
    // theirs by returning false.
    try {
        scenetest::writeScene(dir + "/binary_3x3x2.IM0", ramp(3, 3, 2, 1));
        // The hostile header tests load this file by name and edit it, so its name and its two
        // slices matter beyond the corpus.
        scenetest::writeScene(dir + "/grey8_4x3x2.IM0", ramp(4, 3, 2, 8));
        scenetest::writeScene(dir + "/grey16_2x2x3.IM0", ramp(2, 2, 3, 16));
        // A single row in a single slice, the smallest extent on two axes.
        Scene one = ramp(5, 1, 1, 8);
        scenetest::writeScene(dir + "/grey8_one_slice.IM0", one);
        Scene spaced = ramp(2, 2, 4, 16);
        spaced.pixelX = 0.9375f;
        spaced.pixelY = 0.5f;
        // Four locations for the four slices, evenly 1.5 apart and starting below zero, so that
        // signed numbers and a zero appear in the header.
        spaced.locations = {-3.0f, -1.5f, 0.0f, 1.5f};
        scenetest::writeScene(dir + "/grey16_spaced.IM0", spaced);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_corpus: %s\n", e.what());
        return 1;
    }
    if (!writeRichScene(dir + "/grey8_rich_header.IM0")) {
        std::fprintf(stderr, "make_corpus: cannot write the rich header\n");
        return 1;
    }
    if (!writeDisplay(dir + "/display_two_images.IM0") || !writeStructure(dir + "/structure_one.IM0")) {
        std::fprintf(stderr, "make_corpus: cannot write the display or structure seed\n");
        return 1;
    }
    return 0;
}
