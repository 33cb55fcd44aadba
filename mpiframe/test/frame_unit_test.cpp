/*
 * Checks elapsed time computed from two 32-bit millisecond readings, both as a number and as the
 * printed line, including readings between which the counter passes 2^32.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "frame.h"

TEST(ElapsedTime, PrintsSecondsAndMinutesInDefaultFormat) {
    struct Case { uint32_t start, end; const char *line; };
    const Case cases[] = {
        {1000, 1250, "master 0: elapsed time=0.25 sec (0.00416667 min)\n"},
        {0, 90000, "master 0: elapsed time=90 sec (1.5 min)\n"},
        // The counter wraps between the two readings.
        {0xFFFFFF00u, 0x00000096u, "master 0: elapsed time=0.406 sec (0.00676667 min)\n"},
    };
    for (const Case &c : cases) {
        std::ostringstream out;
        printElapsedTime(out, 0, c.start, c.end);
        EXPECT_EQ(out.str(), c.line);
    }
}

TEST(ElapsedTime, WrapsModulo2To32) {
    // 999 - 0xFFFFFFFF is 1000 modulo 2^32, so 1000 ms or 1.0 s.
    EXPECT_DOUBLE_EQ(elapsedSeconds(0xFFFFFFFFu, 999u), 1.0);
    EXPECT_DOUBLE_EQ(elapsedSeconds(5u, 5u), 0.0);
}
