// The same bits whichever code path the C library takes: fuzzyseg, scalemap
// and scalefilter run twice on 8- and 16-bit scenes, once as usual and once
// with the C library held to its plain code paths (no AVX2, no FMA), and
// every output file must be the same byte for byte. On a machine without
// FMA both runs take the same path, and the test says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sanitizer_env.h"
#include "scene_fixture.h"

namespace {

using scenetest::Scene;

const char *const plain_paths = "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA";

std::string q(const std::string &word) { return scenetest::shellQuote(word); }

// Two blobs on a background with noise of the given amplitude; 16-bit
// values 16 times the 8-bit ones.
Scene noisy_scene(int bits, int noise, uint32_t seed) {
    Scene s(29, 31, 17, bits);
    const int k = bits == 16 ? 16 : 1;
    for (int z = 0; z < s.slices; z++)
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) {
                int v = 30;
                if ((x - 10) * (x - 10) + (y - 14) * (y - 14) + (z - 8) * (z - 8) < 49)
                    v = 110;
                if ((x - 21) * (x - 21) + (y - 17) * (y - 17) + (z - 9) * (z - 9) < 30)
                    v = 170;
                seed = seed * 1664525u + 1013904223u;
                v += static_cast<int>((seed >> 16) % (2 * noise + 1)) - noise;
                s.at(x, y, z) = static_cast<uint16_t>(v * k);
            }
    return s;
}

struct run_case {
    const char *name;
    int bits;
    int noise;
    double sigma;  // fuzzyseg's homogeneity sigma in 8-bit steps
};

// Runs the three programs in dir with the environment prefix env; returns
// the output files' bytes in a fixed order.
std::vector<std::string> run_all(const std::string &dir, const std::string &env, const run_case &c) {
    const int k = c.bits == 16 ? 16 : 1;
    scenetest::writeScene(dir + "/in.IM0", noisy_scene(c.bits, c.noise, 7 + c.noise));
    const std::string fuzzy_args =
        " in.IM0 fuzzy.IM0 -objects 2 " + std::to_string(110 * k) + " " + std::to_string(12 * k) + " 0 " +
        std::to_string(170 * k) + " " + std::to_string(9 * k) + " 0 -seeds 1 10 14 8 -homogeneity " +
        std::to_string(c.sigma * k) + " 0 -space 0 -tolerance 13 -max_scale 4 -scale_file fuzzy_scale.IM0" +
        " -affinity_file ax ay az";
    const std::vector<std::string> commands = {
        scenetest::mpiexec(3) + " " + q(scenetest::programPath("fuzzyseg")) + fuzzy_args,
        scenetest::mpiexec(3) + " " + q(scenetest::programPath("scalemap")) + " in.IM0 scalemap.IM0",
        scenetest::mpiexec(3) + " " + q(scenetest::programPath("scalefilter")) + " in.IM0 scalefilter.IM0",
    };
    for (const std::string &command : commands) {
        scenetest::CommandResult r = scenetest::runCommand("cd " + q(dir) + " && " + env + " " + command, 120);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    }
    std::vector<std::string> files;
    for (const char *name : {"fuzzy.IM0", "fuzzy_scale.IM0", "affn_image.IM0", "scalemap.IM0", "scalefilter.IM0",
                             "scaleImage.IM0"}) {
        files.push_back(scenetest::readFileBytes(dir + "/" + name));
        EXPECT_FALSE(files.back().empty()) << name << " missing";
    }
    return files;
}

class CrossPath : public ::testing::TestWithParam<run_case> {};

TEST_P(CrossPath, OutputsIdenticalOnTheCLibrarysPlainCodePaths) {
    const run_case &c = GetParam();
    scenetest::useShippedEnvironment();
    robustness::useSanitizerSettings();
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2"))
        printf("this machine has no FMA or AVX2: both runs take the C library's plain code paths, so the test only "
               "shows that the outputs repeat\n");
    const std::string usual = scenetest::makeTempDir(std::string(c.name) + "_usual");
    const std::string plain = scenetest::makeTempDir(std::string(c.name) + "_plain");
    const std::vector<std::string> a = run_all(usual, "", c);
    const std::vector<std::string> b = run_all(plain, plain_paths, c);
    const char *names[] = {"connectivity", "fuzzyseg scale", "z affinity", "scalemap", "scalefilter",
                           "scalefilter scale"};
    for (size_t i = 0; i < a.size(); i++)
        EXPECT_TRUE(a[i] == b[i]) << names[i] << " differs between the two code paths";
}

INSTANTIATE_TEST_SUITE_P(Scenes, CrossPath,
                         ::testing::Values(run_case{"quiet_8bit", 8, 3, 8}, run_case{"noisy_8bit", 8, 12, 20},
                                           run_case{"quiet_16bit", 16, 4, 15}, run_case{"noisy_16bit", 16, 14, 40}),
                         [](const ::testing::TestParamInfo<run_case> &i) { return std::string(i.param.name); });

}  // namespace
