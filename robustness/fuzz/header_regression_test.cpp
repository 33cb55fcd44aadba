// Every input the header fuzzer ever crashed on (fuzz/regressions/) and
// every seed (fuzz/corpus/) goes through the header reader,
// VGetHeaderLength and VLocateData again: each must give a documented
// result, and the seeds, written by the library itself, must read whole.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "header_exercise.h"
#include "scene_fixture.h"

namespace {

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
    ASSERT_FALSE(seeds.empty());
    for (const std::string &path : seeds) {
        std::string bytes = scenetest::readFileBytes(path);
        for (auto kind : {robustness::StreamKind::Memory, robustness::StreamKind::File}) {
            robustness::HeaderOutcome o = exercise(bytes, kind);
            EXPECT_TRUE(o.readHeader == 0 || o.readHeader == 104 || o.readHeader == 106 || o.readHeader == 107) << path << ": " << o.readHeader;
            EXPECT_EQ(o.headerLength, 0) << path;
            EXPECT_EQ(o.locateData, 0) << path;
        }
    }
}

}  // namespace
