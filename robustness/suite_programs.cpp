/*
 * Supplies the table of program runs that parameterised tests go through, and the small scene
 * those runs take as input. Each row carries a function that turns an input and an output path
 * into shell-quoted arguments, to which the caller adds the program path and any launcher. A row's
 * depth is meant to be passed to goodScene, so the two must stay in step.
 */
#include "suite_programs.h"

#include "scene_fixture.h"

namespace robustness {

namespace {

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

// Serves as the whole argument builder for programs that need only the two paths, and as the
// prefix where parameters follow.
std::string inOut(const std::string &in, const std::string &out) { return q(in) + " " + q(out); }

}  // namespace

const std::vector<Program> &programs() {
    // Built once, on the first call, so the returned reference stays valid afterwards. Rows are
    // filled by position and must follow the member order of Program.
    static const std::vector<Program> table = {
        // label         binary         MPI  bits  refused depths  output
        {"slabdist",     "slabdist",    true,  1,  {8, 32},        "out.IM0",
         [](const std::string &in, const std::string &out) { return inOut(in, out) + " 0 0"; }, {}},
        {"regridder",    "regridder",   true,  8,  {32},           "out.IM0",
         [](const std::string &in, const std::string &out) { return inOut(in, out) + " 0 1 1 1 0 1 1 1 0 0 2"; }, {}},
        {"fuzzyseg",     "fuzzyseg",    true,  8,  {1, 32},        "out.IM0",
         [](const std::string &in, const std::string &out) {
             return inOut(in, out) + " -objects 1 100 10.0 0 -seeds 1 3 3 3 -homogeneity 10.0 0 -space 0 -tolerance 0.01";
         }, {}},
        {"scalemap",     "scalemap",    true,  8,  {1, 32},        "out.IM0", inOut, {}},
        {"scalefilter",  "scalefilter", true,  8,  {1, 32},        "out.IM0", inOut, {}},
        {"distmap",      "distmap",     false, 1,  {},             "out.IM0", inOut, {}},
        {"im0convert",   "im0convert",  false, 8,  {32},           "out.nii", inOut, {}},
        {"im0info_range", "im0info",    false, 8,  {32},           "",
         [](const std::string &in, const std::string &) { return "--range " + q(in); }, {}},
        // Without --range im0info prints whatever header it can decode, with
        // its status and the data size against the file size: only a header
        // it cannot decode is a failure.
        {"im0info",      "im0info",     false, 8,  {},             "",
         [](const std::string &in, const std::string &) { return q(in); },
         {"missing_file", "empty_file", "not_a_scene", "wrong_recognition_code", "header_cut_at_6_bytes",
          "header_cut_at_40_bytes", "header_cut_in_the_middle", "item_length_past_end_of_file",
          "item_length_huge", "item_length_negative", "input_is_a_fifo", "input_is_dev_zero"}},
    };
    return table;
}

scenetest::Scene goodScene(int bits) {
    // The width of 8 is also what the environment test expects of each out.IM0.
    scenetest::Scene s(8, 6, 6, bits);
    for (int z = 0; z < s.slices; ++z)
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                // The box is 4 x 4 x 4, 64 of the 288 voxels, and touches no face of the scene: x
                // keeps two background voxels on each side, y and z one.
                bool inside = x >= 2 && x <= 5 && y >= 1 && y <= 4 && z >= 1 && z <= 4;
                // Every depth other than 1 gets the same two grey values, which fit in 8 bits.
                s.at(x, y, z) = bits == 1 ? (inside ? 1 : 0) : (inside ? 100 : 20);
            }
    return s;
}

}  // namespace robustness
