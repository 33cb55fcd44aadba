// header_fuzzer.cpp - libFuzzer target: the header reader, VGetHeaderLength
// and VLocateData on arbitrary bytes, through a memory stream and through a
// real (anonymous) file. Any crash, sanitizer report, leak or undocumented
// result code is a finding.
#include <cstdio>
#include <cstdlib>

#include "header_exercise.h"

#ifndef FUZZ_ENV_DIR
#error "FUZZ_ENV_DIR must name the shipped environment"
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("ORVELAN_ENV", FUZZ_ENV_DIR, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (robustness::StreamKind kind : {robustness::StreamKind::Memory, robustness::StreamKind::File}) {
        robustness::HeaderOutcome outcome = robustness::exerciseHeader(data, size, kind);
        std::string problem = robustness::outcomeProblem(outcome);
        if (!problem.empty()) {
            std::fprintf(stderr, "header_fuzzer: %s(%s stream)\n", problem.c_str(),
                         kind == robustness::StreamKind::Memory ? "memory" : "file");
            std::abort();
        }
    }
    return 0;
}
