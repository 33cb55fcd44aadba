// suite_programs.h - every program of the suite that reads a scene, with a
// command line that succeeds on a good scene of its depth, for the tests that
// run them all.
#ifndef ROBUSTNESS_SUITE_PROGRAMS_H
#define ROBUSTNESS_SUITE_PROGRAMS_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "scene_fixture.h"

namespace robustness {

struct Program {
    std::string label;          // the program and its mode, as the rows are named
    std::string binary;         // the program file in build/bin
    bool mpi;                   // run under mpiexec -n 3
    int goodBits;               // depth of the good scene it is given
    std::set<int> refusedDepths;
    std::string outputName;     // "" when the program writes no scene
    std::function<std::string(const std::string &in, const std::string &out)> arguments;
    // When not empty, the only rows of the bad-input matrix that apply.
    std::set<std::string> onlyRows;
};

const std::vector<Program> &programs();

// The scene every program succeeds on: 8 x 6 voxels a slice, 6 slices, a
// box of 100 in a background of 20 (binary: the box is 1). Six slices give
// every process of three work.
scenetest::Scene goodScene(int bits);

}  // namespace robustness

#endif
