// scene_fixture.h - support for the suite's tests: fixture scenes written and
// read through the scene file library, the shipped environment, and running
// the real programs (under mpiexec) with their output captured.
#ifndef SCENE_FIXTURE_H
#define SCENE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vheader.h"

namespace scenetest {

// Points ORVELAN_ENV at the shipped environment unless it is already set;
// returns the directory in use.
std::string useShippedEnvironment();

// A 3-D scene as the tests see it: voxel (x, y, z) is
// voxels[x + width * (y + height * z)]; 1-bit scenes hold 0 or 1.
struct Scene {
    int width = 0;
    int height = 0;
    int slices = 0;
    int bits = 8;                 // 1, 8 or 16
    float pixelX = 1.0f;
    float pixelY = 1.0f;
    std::vector<float> locations; // one per slice; empty means 0, 1, 2, ...
    std::vector<uint16_t> voxels;

    Scene() = default;
    Scene(int w, int h, int z, int bitsPerVoxel)
        : width(w), height(h), slices(z), bits(bitsPerVoxel),
          voxels(static_cast<size_t>(w) * h * z, 0) {}
    uint16_t &at(int x, int y, int z) { return voxels[x + static_cast<size_t>(width) * (y + static_cast<size_t>(height) * z)]; }
    uint16_t at(int x, int y, int z) const { return voxels[x + static_cast<size_t>(width) * (y + static_cast<size_t>(height) * z)]; }
};

// Builds the header record a program of the suite expects for `scene`
// (dimension 3, one density value with its range, bit fields, locations).
// The arrays are malloc'ed; release them with freeHeader.
VHeader makeHeader(const Scene &scene);
void freeHeader(VHeader &header);

// Writes `scene` as an IM0 file (header, packed or big-endian data, length
// fields completed). Throws std::runtime_error on failure.
void writeScene(const std::string &path, const Scene &scene);

// Reads an IM0 scene of 1, 8 or 16 bits. When header is given it receives
// the record as read (the caller frees it with freeHeader). Throws
// std::runtime_error on failure or a header result other than 0, 106, 107.
Scene readScene(const std::string &path, VHeader *header = nullptr);

// The bytes of a whole file (empty when it cannot be read).
std::string readFileBytes(const std::string &path);
void writeFileBytes(const std::string &path, const std::string &bytes);

// The voxel bytes of a scene file, from the header length to the end.
std::string sceneDataBytes(const std::string &path);

struct CommandResult {
    int status = -1;      // exit status, or 128 + signal when killed
    std::string output;   // standard output and standard error together
};

// Runs `command` through /bin/sh with a time limit in seconds; output captured.
CommandResult runCommand(const std::string &command, int timeoutSeconds = 120);

// Full path of a program built by the suite (build/bin/<name>).
std::string programPath(const std::string &name);

// The launcher found at configure time with its flags for np processes
// (MPIEXEC_EXECUTABLE, MPIEXEC_NUMPROC_FLAG np, MPIEXEC_PREFLAGS).
std::string mpiexec(int np);

// The process count of a case that suite_add_mpi_cases runs once per count
// (cmake/SuiteTesting.cmake): SUITE_TEST_PROCESSES. Throws when it is unset.
int testProcesses();

// A fresh, empty directory under the test's working directory.
std::string makeTempDir(const std::string &tag);

// Quotes a word for /bin/sh.
std::string shellQuote(const std::string &word);

}  // namespace scenetest

#endif
