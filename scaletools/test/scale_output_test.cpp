// An output scene written in runs of slices, in any order, is the file
// written in one run; its header holds the largest value of all runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scale_output.h"
#include "scene_fixture.h"
#include "voutput.h"

namespace {

using scenetest::Scene;

// 5 x 3 voxels a slice, 7 slices; the largest value sits in slice 4, a 0
// in slice 0.
Scene volume(int bits) {
    Scene s(5, 3, 7, bits);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>((i * 37) % 200);
    s.at(2, 1, 4) = bits == 16 ? 60000 : 250;
    return s;
}

// Writes s to path through scale_output, putting the runs (first slice,
// count) in the order given, those from slice `joined_from` up through a
// joined writer as a slave writes them; returns finish's result.
int write_in_runs(const std::string &path, const Scene &s, const std::vector<std::pair<int, int>> &runs,
                  std::string *error, int joined_from = 1 << 30) {
    scenetest::useShippedEnvironment();
    const int item = s.bits / 8;
    std::vector<unsigned char> data(s.voxels.size() * item);
    for (size_t i = 0; i < s.voxels.size(); ++i) {
        if (item == 2) {
            const uint16_t v = s.voxels[i];
            std::memcpy(&data[2 * i], &v, 2);
        } else {
            data[i] = static_cast<unsigned char>(s.voxels[i]);
        }
    }
    // The header of another scene: the output sets its bits and range.
    Scene other(s.width, s.height, s.slices, 8);
    VHeader header = scenetest::makeHeader(other);
    scale_output o = scale_output_for(path.c_str(), data.data(), item, static_cast<size_t>(s.width) * s.height,
                                      s.slices, "test");
    int rc = scale_output_open(&o, &header);
    if (rc == 0) {
        const std::vector<unsigned char> before = data;
        const scale_output_target target = scale_output_target_of(&o);
        JoinedOutput joined;
        if (joined_from < s.slices && !scale_output_join(&joined, target)) rc = -1;
        for (const std::pair<int, int> &run : runs) {
            if (run.first < joined_from) {
                scale_output_put(&o, run.first, run.second);
                continue;
            }
            const size_t at = static_cast<size_t>(run.first) * o.slice_size * item;
            if (!scale_output_write_slices(&joined, target, o.slice_size, run.first, run.second, before.data() + at))
                rc = -1;
            // The slave's values stay as they are.
            if (std::memcmp(before.data() + at, data.data() + at, run.second * o.slice_size * item) != 0) rc = -1;
            unsigned largest = 0;
            for (int z = run.first; z < run.first + run.second; ++z)
                for (size_t i = 0; i < o.slice_size; ++i)
                    largest = std::max<unsigned>(largest, s.voxels[z * o.slice_size + i]);
            scale_output_note(&o, run.first, run.second, largest);
        }
        joined.close();
        rc = rc == 0 ? scale_output_finish(&o, &header) : rc;
        rc = rc == 0 ? VOutputCommit(o.output) : (VOutputAbandon(o.output), rc);
    }
    scenetest::freeHeader(header);
    *error = o.error;
    return rc;
}

TEST(ScaleOutput, RunsInAnyOrderGiveTheFileOfOneRun) {
    const std::vector<std::vector<std::pair<int, int>>> orders = {
        {{6, 1}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}, {0, 1}},  // slice by slice, downwards
        {{3, 2}, {0, 3}, {6, 1}, {5, 1}},                          // the master's runs, then the slaves'
        {{2, 0}, {0, 7}},                                          // an empty run
    };
    for (int bits : {8, 16}) {
        const Scene s = volume(bits);
        const std::string dir = scenetest::makeTempDir("ScaleOutput" + std::to_string(bits));
        std::string error;
        ASSERT_EQ(write_in_runs(dir + "/whole.IM0", s, {{0, 7}}, &error), 0) << error;
        const std::string whole = scenetest::readFileBytes(dir + "/whole.IM0");
        VHeader header;
        const Scene back = scenetest::readScene(dir + "/whole.IM0", &header);
        EXPECT_EQ(back.bits, bits);
        EXPECT_EQ(back.voxels, s.voxels);
        EXPECT_EQ(header.scn.smallest_density_value[0], 0.0f);
        EXPECT_EQ(header.scn.largest_density_value[0], bits == 16 ? 60000.0f : 250.0f);
        EXPECT_EQ(header.scn.bit_fields[1], bits - 1);
        scenetest::freeHeader(header);
        for (size_t k = 0; k < orders.size(); ++k) {
            const std::string path = dir + "/runs" + std::to_string(k) + ".IM0";
            ASSERT_EQ(write_in_runs(path, s, orders[k], &error), 0) << error;
            EXPECT_EQ(scenetest::readFileBytes(path), whole) << bits << " bits, order " << k;
        }
        // Slices 3 to 6 written by a slave into the temporary, the largest
        // value among them.
        const std::string joined = dir + "/joined.IM0";
        ASSERT_EQ(write_in_runs(joined, s, {{3, 2}, {0, 3}, {5, 2}}, &error, 3), 0) << error;
        EXPECT_EQ(scenetest::readFileBytes(joined), whole) << bits << " bits, joined";
    }
}

// A slice never put fails the output, with the voxels it got, and leaves
// no file.
TEST(ScaleOutput, AMissingSliceFailsTheOutput) {
    const Scene s = volume(8);
    const std::string dir = scenetest::makeTempDir("ScaleOutputMissing");
    std::string error;
    EXPECT_NE(write_in_runs(dir + "/out.IM0", s, {{0, 3}, {4, 3}}, &error), 0);
    EXPECT_EQ(error, "test: cannot write the voxel data of " + dir + "/out.IM0 (90 of 105 voxels): " +
                         std::strerror(EIO));
    EXPECT_EQ(scenetest::runCommand("ls -A " + scenetest::shellQuote(dir)).output, "");
}

}  // namespace
