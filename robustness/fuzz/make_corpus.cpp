// make_corpus - writes the header fuzzer's seed corpus: small scene files
// written by the library, of every depth, with and without optional items.
//   robustness_make_corpus <directory>
#include <cstdio>
#include <cstring>
#include <string>

#include "scene_fixture.h"
#include "vheader.h"

namespace {

using scenetest::Scene;

Scene ramp(int w, int h, int z, int bits) {
    Scene s(w, h, z, bits);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(bits == 1 ? i % 3 == 0 : i * 37 % (bits == 8 ? 256 : 4000));
    return s;
}

// A scene with many general items and a description, written through
// VWriteHeader directly.
bool writeRichScene(const std::string &path) {
    Scene s = ramp(3, 2, 2, 8);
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
    vh.gen.private_string_1 = strdup("private text");
    vh.gen.private_string_1_valid = 1;
    vh.gen.kvp[0] = 120.0f;
    vh.gen.kvp[1] = 80.0f;
    vh.gen.kvp_valid = 1;
    vh.gen.gray_descriptor[0] = 2;
    vh.gen.gray_descriptor[1] = 0;
    vh.gen.gray_descriptor[2] = 16;
    vh.gen.gray_descriptor_valid = 1;
    vh.gen.gray_lookup_data = static_cast<short *>(calloc(2, sizeof(short)));
    vh.gen.gray_lookup_data[1] = 255;
    vh.gen.gray_lookup_data_valid = 1;
    vh.scn.description = strdup("seed scene with a description ");
    vh.scn.description_valid = 1;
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
    if ((rc != 0 && rc != 106 && rc != 107) || VWriteData(data, 1, 12, fp, &written) != 0 || VCloseData(fp) != 0) {
        std::fclose(fp);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    scenetest::useShippedEnvironment();
    std::string dir = argv[1];
    try {
        scenetest::writeScene(dir + "/binary_3x3x2.IM0", ramp(3, 3, 2, 1));
        scenetest::writeScene(dir + "/grey8_4x3x2.IM0", ramp(4, 3, 2, 8));
        scenetest::writeScene(dir + "/grey16_2x2x3.IM0", ramp(2, 2, 3, 16));
        Scene one = ramp(5, 1, 1, 8);
        scenetest::writeScene(dir + "/grey8_one_slice.IM0", one);
        Scene spaced = ramp(2, 2, 4, 16);
        spaced.pixelX = 0.9375f;
        spaced.pixelY = 0.5f;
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
    return 0;
}
