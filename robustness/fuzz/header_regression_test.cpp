// Every input the header fuzzer ever crashed on (fuzz/regressions/), every
// seed (fuzz/corpus/) and a table of hostile headers made by hand go through
// the header reader, VGetHeaderLength and VLocateData: each must give a
// documented result, and the seeds, written by the library itself, must
// read whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "header_exercise.h"
#include "scene_bytes.h"
#include "scene_fixture.h"
#include "vscene.h"

namespace {

// Lists the full paths of a directory's entries, leaving out dot files and README. readdir gives
// no fixed order, so the sort keeps the runs and their messages repeatable. A directory that
// cannot be opened gives an empty list, the same as an empty one; callers that need files must
// check for that.
std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.' || name == "README") continue;
            files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

robustness::HeaderOutcome exercise(const std::string &bytes, robustness::StreamKind kind) {
    return robustness::exerciseHeader(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), kind);
}

// The path in the message names the saved input to replay. Both stream kinds are tried because a
// seek past the end fails on one and succeeds on the other, which sends the library down different
// error paths.
TEST(HeaderRegressions, SavedFuzzerInputsGiveDocumentedResults) {
    scenetest::useShippedEnvironment();
    for (const std::string &path : filesIn(FUZZ_REGRESSION_DIR)) {
        std::string bytes = scenetest::readFileBytes(path);
        for (auto kind : {robustness::StreamKind::Memory, robustness::StreamKind::File}) {
            std::string problem = robustness::outcomeProblem(exercise(bytes, kind));
            EXPECT_TRUE(problem.empty()) << path << ": " << problem;
        }
    }
}

TEST(HeaderRegressions, SeedsWrittenByTheLibraryReadWhole) {
    scenetest::useShippedEnvironment();
    std::vector<std::string> seeds = filesIn(FUZZ_CORPUS_DIR);
    // Without this check a wrong or empty corpus directory would let the loop pass with nothing
    // tested.
    ASSERT_FALSE(seeds.empty());
    for (const std::string &path : seeds) {
        std::string bytes = scenetest::readFileBytes(path);
        for (auto kind : {robustness::StreamKind::Memory, robustness::StreamKind::File}) {
            robustness::HeaderOutcome o = exercise(bytes, kind);
            // Stricter than outcomeProblem: a documented error code is good enough for a damaged
            // header, but a seed must read whole and both locating calls must give 0.
            EXPECT_TRUE(VHeaderResultWhole(o.readHeader)) << path << ": " << o.readHeader;
            EXPECT_EQ(o.headerLength, 0) << path;
            EXPECT_EQ(o.locateData, 0) << path;
        }
    }
}

}  // namespace

// Hostile headers made by hand from a seed: the reader and the two locating
// operations must give a documented result on each, and the results that
// the header layout fixes.
namespace {

// One damaged header: edit changes a freshly parsed seed in place, and name becomes the last part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
struct Hostile {
    std::string name;
    std::function<void(robustness::SceneBytes &)> edit;
    int expectedRead;  // -1: any documented result
};

const std::vector<Hostile> &hostileHeaders() {
    using robustness::SceneBytes;
    // Built on the first call, so the table is ready whenever gtest asks for the parameters. Most
    // rows accept any documented result; a row gives a code only where the edit fixes the answer,
    // such as 105 for a recognition code that is one byte off.
    static const std::vector<Hostile> table = {
        {"dimension_32767", [](SceneBytes &s) { s.setShorts("dimension", {32767}); }, -1},
        {"dimension_negative", [](SceneBytes &s) { s.setShorts("dimension", {-5}); }, -1},
        {"dimension_4_huge_volume_counts",
         [](SceneBytes &s) {
             // The three counts of 32767 add up to 98301, more than a short can hold, while the
             // file has only the seed's two small slices behind them.
             s.setShorts("dimension", {4});
             s.setShorts("num_of_subscenes", {3, 32767, 32767, 32767});
         }, -1},
        {"dimension_4_negative_volume_count",
         [](SceneBytes &s) {
             // Here a negative count comes first, with a plausible one after it, so a size worked
             // out from the first value would be below zero.
             s.setShorts("dimension", {4});
             s.setShorts("num_of_subscenes", {-3, 5});
         }, -1},
        {"dimension_4_one_entry_slice_list",
         [](SceneBytes &s) {
             // The list is a single short, so a reader that takes 32767 as the number of entries
             // to follow finds none in the item.
             s.setShorts("dimension", {4});
             s.setShorts("num_of_subscenes", {32767});
         }, -1},
        {"density_values_32767", [](SceneBytes &s) { s.setShorts("num_of_density_values", {32767}); }, -1},
        {"density_values_negative", [](SceneBytes &s) { s.setShorts("num_of_density_values", {-1}); }, -1},
        {"integers_negative", [](SceneBytes &s) { s.setShorts("num_of_integers", {-7}); }, -1},
        {"slices_negative", [](SceneBytes &s) { s.setShorts("num_of_subscenes", {-1}); }, -1},
        {"slices_32767_with_two_locations", [](SceneBytes &s) { s.setShorts("num_of_subscenes", {32767}); }, -1},
        {"float_text_of_5000_digits", [](SceneBytes &s) { s.setText("loc_of_subscenes", std::string(5000, '9')); }, -1},
        {"float_pair_of_300_digit_numbers",
         [](SceneBytes &s) { s.setText("xypixsz", std::string(300, '1') + "\\" + std::string(300, '2')); }, -1},
        {"float_texts_out_of_range", [](SceneBytes &s) { s.setText("loc_of_subscenes", "1e999\\nan\\-inf"); }, -1},
        {"float_list_of_separators_only", [](SceneBytes &s) { s.setText("loc_of_subscenes", std::string(400, '/')); }, -1},
        {"slots_of_2000_separators", [](SceneBytes &s) { s.setText("axis_text", std::string(2000, '\\')); }, -1},
        {"slot_of_2000_characters", [](SceneBytes &s) { s.setText("axis_text", std::string(2000, 'a')); }, -1},
        {"short_array_of_odd_length", [](SceneBytes &s) { s.setRaw("xysize", std::string("\x00\x08\x00", 3)); }, -1},
        {"short_item_of_one_byte", [](SceneBytes &s) { s.setRaw("num_of_bits", std::string("\x08", 1)); }, -1},
        {"text_with_zero_bytes", [](SceneBytes &s) { s.setRaw("description", std::string("ab\0\0cd", 6)); }, -1},
        {"recognition_code_of_200_bytes",
         [](SceneBytes &s) { s.setRaw("recognition_code", "ORVELAN1.0" + std::string(190, 'x')); }, -1},
        {"recognition_code_one_byte_off", [](SceneBytes &s) { s.setText("recognition_code", "ORVELAN1.1"); }, 105},
        {"data_set_type_2", [](SceneBytes &s) { s.setShorts("data_set_type", {2}); }, 102},
        {"data_set_type_display_on_scene_items", [](SceneBytes &s) { s.setShorts("data_set_type", {200}); }, -1},
        {"data_set_type_structure_on_scene_items", [](SceneBytes &s) { s.setShorts("data_set_type", {100}); }, -1},
    };
    return table;
}

class HostileHeader : public testing::TestWithParam<Hostile> {};

TEST_P(HostileHeader, GivesADocumentedResult) {
    scenetest::useShippedEnvironment();
    const Hostile &h = GetParam();
    // Each case parses the seed again, so no edit carries over to the next one. The seed is the
    // 4x3x2 scene of 8 bits that make_corpus writes; its file name must stay the same in both
    // places.
    robustness::SceneBytes s =
        robustness::SceneBytes::parse(scenetest::readFileBytes(std::string(FUZZ_CORPUS_DIR) + "/grey8_4x3x2.IM0"));
    h.edit(s);
    // The edited items are put back into one byte string once, and both stream kinds then read the
    // same bytes.
    std::string bytes = s.serialize();
    for (auto kind : {robustness::StreamKind::Memory, robustness::StreamKind::File}) {
        robustness::HeaderOutcome o = exercise(bytes, kind);
        // Comparing with an empty string rather than testing for one makes gtest print the problem
        // text when the check fails.
        EXPECT_EQ(robustness::outcomeProblem(o), "");
        // -1 marks a row with no fixed code; for those the documented-result check above is the
        // whole test.
        if (h.expectedRead >= 0) {
            EXPECT_EQ(o.readHeader, h.expectedRead);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, HostileHeader, testing::ValuesIn(hostileHeaders()),
                         [](const testing::TestParamInfo<Hostile> &c) { return c.param.name; });

}  // namespace

// The editor the bad inputs are made with: a scene file written by the
// library comes back byte for byte, with the header length the library
// measures.
TEST(SceneBytes, PutsALibraryFileBackTogetherUnchanged) {
    scenetest::useShippedEnvironment();
    // This guards the tests above: if parse and serialize changed bytes by themselves, a hostile
    // case would no longer differ from its seed by its one edit alone.
    for (const std::string &path : filesIn(FUZZ_CORPUS_DIR)) {
        std::string name = path.substr(path.find_last_of('/') + 1);
        // rfind with position 0 matches only at the start of the name, so this is a prefix test.
        // The display and structure seeds are left out by it, and a new scene seed is covered only
        // if its name begins with grey or binary.
        if (name.rfind("grey", 0) != 0 && name.rfind("binary", 0) != 0) continue;  // scenes only
        std::string bytes = scenetest::readFileBytes(path);
        robustness::SceneBytes s = robustness::SceneBytes::parse(bytes);
        EXPECT_EQ(s.serialize(), bytes) << path;
        FILE *fp = std::fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        int length = -1;
        EXPECT_EQ(VGetHeaderLength(fp, &length), 0) << path;
        std::fclose(fp);
        // If the library left length at -1, the cast would turn it into the largest size_t, which
        // cannot match a real header length.
        EXPECT_EQ(static_cast<size_t>(length), s.headerLength()) << path;
    }
}
