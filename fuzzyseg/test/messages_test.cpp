// The slice updates of the exchange answers: what the master holds follows
// the slave's slice through every update, in both forms.
#include <gtest/gtest.h>

#include <vector>

#include "fuzzy_messages.h"

namespace {

TEST(SliceUpdate, TheMastersCopyFollowsTheSliceInBothForms)
{
    // 70000 voxels: indices above 65535 need the high part.
    const size_t area = 70000;
    std::vector<uint16_t> slice(area, 0), reported(area, 0), held(area, 0), message;
    uint32_t state = 7;
    auto next = [&](uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    struct step {
        size_t changes;
        bool whole;
    };
    // No change; a few, some beyond 65535; just under and at a third.
    const step steps[] = {{0, false}, {5, false}, {area / 3 - 1, false}, {area / 3 + 300, true}, {1, false}};
    for (const step &s : steps) {
        std::vector<char> touched(area, 0);
        size_t made = 0;
        while (made < s.changes) {
            size_t i = made < 2 ? area - 1 - made : next(area);
            if (touched[i])
                continue;
            touched[i] = 1;
            slice[i] = static_cast<uint16_t>(slice[i] + 1 + next(4096));
            made++;
        }
        encode_slice_update(slice.data(), reported.data(), area, &message);
        EXPECT_EQ(message.size(), s.whole ? area : 3 * s.changes) << s.changes << " changes";
        EXPECT_EQ(reported, slice);
        ASSERT_TRUE(apply_slice_update(message.data(), message.size(), held.data(), area));
        EXPECT_EQ(held, slice) << s.changes << " changes";
    }
}

TEST(SliceUpdate, AMessageThatFitsNoSliceChangesNothing)
{
    const size_t area = 10;
    std::vector<uint16_t> held(area, 5);
    const std::vector<uint16_t> two = {0, 1}, beyond = {0, 10, 7}, too_many = {0, 1, 7, 0, 2, 7, 0, 3, 7, 0, 4, 7};
    const std::vector<uint16_t> high = {1, 0, 7};
    for (const std::vector<uint16_t> *m : {&two, &beyond, &too_many, &high})
        EXPECT_FALSE(apply_slice_update(m->data(), m->size(), held.data(), area));
    EXPECT_EQ(held, std::vector<uint16_t>(area, 5));
}

}  // namespace
