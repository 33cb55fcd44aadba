// The ends of a process without MPI running: before MPI_Init a failure just
// exits with its status after its line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "job_end.h"

TEST(JobEndWithoutMpi, EndAndAbortExitWithTheStatusAfterTheLine) {
    EXPECT_FALSE(jobMpiRunning());
    EXPECT_EXIT(jobEnd(3, "master 0: cannot go on"), testing::ExitedWithCode(3), "^master 0: cannot go on\n$");
    EXPECT_EXIT(jobAbort(4, "    slave 2: cannot go on"), testing::ExitedWithCode(4), "^    slave 2: cannot go on\n$");
    EXPECT_EXIT(jobEnd(1), testing::ExitedWithCode(1), "^$");
}

TEST(JobEndWithoutMpi, AFailedAllocationEndsWithItsLineAndStatus) {
    const size_t huge = SIZE_MAX / 2;
    EXPECT_EXIT(jobAllocate(huge, 1, "fuzzyseg: out of memory for %s (%zu bytes)", "the chunk", huge),
                testing::ExitedWithCode(1), "fuzzyseg: out of memory for the chunk \\([0-9]+ bytes\\)\n$");
    EXPECT_EXIT(jobAllocate(huge, jobStatusFromErrno, "%s: out of memory", "scale image"),
                testing::ExitedWithCode(ENOMEM), "scale image: out of memory\n$");
}

TEST(JobEndWithoutMpi, AnAllocationThatSucceedsIsZeroed) {
    auto *p = static_cast<unsigned char *>(jobAllocate(64, 1, "unused"));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    std::free(p);
    void *none = jobAllocate(0, 1, "unused");  // at least one byte, never NULL
    EXPECT_NE(none, nullptr);
    std::free(none);
}
