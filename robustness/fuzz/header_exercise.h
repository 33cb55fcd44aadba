// header_exercise.h - runs the header reader, VGetHeaderLength and
// VLocateData over arbitrary bytes, the way the fuzzer and the regression
// test both do.
#ifndef ROBUSTNESS_HEADER_EXERCISE_H
#define ROBUSTNESS_HEADER_EXERCISE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace robustness {

struct HeaderOutcome {
    int readHeader = -1;      // VReadHeader's result
    int headerLength = -1;    // VGetHeaderLength's result
    int locateData = -1;      // VLocateData's result (offset 0)
    bool pairTerminated = true;  // the missing-item pair came back as short texts
};

// How the bytes reach the library: a memory stream (fmemopen, seeks past the
// end fail) or an anonymous file (memfd, seeks past the end succeed and the
// reads that follow find nothing).
enum class StreamKind { Memory, File };

// Runs the three operations on `bytes`, each from the start of the stream,
// and releases everything the reader allocated. ORVELAN_ENV must be set.
HeaderOutcome exerciseHeader(const uint8_t *bytes, size_t size, StreamKind kind);

// The documented results of each operation.
bool isReadHeaderResult(int code);
bool isHeaderLengthResult(int code);

// Empty when the outcome holds only documented results, else what is wrong.
std::string outcomeProblem(const HeaderOutcome &outcome);

}  // namespace robustness

#endif
