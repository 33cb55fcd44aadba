// The parameter records' layouts, and the slice updates of the exchange
// answers: what the master holds follows the slave's slice through every
// update, in both forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fuzzy_messages.h"

namespace {

TEST(SliceUpdate, TheMastersCopyFollowsTheSliceInBothForms)
{
    // 70000 voxels: indices above 65535 need the high part.
    const size_t area = 70000;
    // All three copies start at zero: the slice, what was last reported of it, and the master's
    // copy. Changes are found against the reported copy, so each message makes sense only on top
    // of the ones before it.
    std::vector<uint16_t> slice(area, 0), reported(area, 0), held(area, 0), message;
    uint32_t state = 7;
    // A fixed seed repeats the same run each time. The low 8 bits are dropped because they have
    // short periods in a generator modulo 2^32.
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
            // The first two changes are forced to 69999 and 69998, so the high part is used: 69999
            // = 1 * 65536 + 4463.
            size_t i = made < 2 ? area - 1 - made : next(area);
            // A voxel picked twice would count as two changes but be sent once, failing the size
            // check.
            if (touched[i])
                continue;
            touched[i] = 1;
            // Adding 1 to 4096 modulo 65536 can't give the old value back, so every touched voxel
            // really differs.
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
    // Entries are high part, low part, value. Two values fit neither form, index 10 is one past
    // the end, and 12 values exceed the slice's 10.
    const std::vector<uint16_t> two = {0, 1}, beyond = {0, 10, 7}, too_many = {0, 1, 7, 0, 2, 7, 0, 3, 7, 0, 4, 7};
    // Index 65536, which would pass as voxel 0 if the high part were ignored.
    const std::vector<uint16_t> high = {1, 0, 7};
    for (const std::vector<uint16_t> *m : {&two, &beyond, &too_many, &high})
        EXPECT_FALSE(apply_slice_update(m->data(), m->size(), held.data(), area));
    EXPECT_EQ(held, std::vector<uint16_t>(area, 5));
}

TEST(ParameterRecords, EveryFieldRoundTripsAtItsOffset)
{
    chunk_info_t c = {640, 480, 17, 100, 116, 0, 2, 0.5f, 0.75f, 1.25f, 16, 4095, 1, 0, 1};
    std::vector<unsigned char> message(chunk_info_bytes + 1, 0xEE);
    pack_chunk_info(c, message.data());
    EXPECT_EQ(message[chunk_info_bytes], 0xEE);  // nothing written past the record
    float spacing;
    // Seven 4-byte ints and two floats come first: 28 + 8 = 36.
    std::memcpy(&spacing, message.data() + 36, sizeof spacing);
    EXPECT_EQ(spacing, 1.25f);
    chunk_info_t back = unpack_chunk_info(message.data());
    EXPECT_EQ(std::memcmp(&back.pcol, &c.pcol, 7 * sizeof(int)), 0);
    EXPECT_EQ(back.pixel_size_x, 0.5f);
    EXPECT_EQ(back.pixel_size_y, 0.75f);
    EXPECT_EQ(back.slice_spacing, 1.25f);
    EXPECT_EQ(back.num_of_bits, 16);
    EXPECT_EQ(back.largest_intensity, 4095);
    EXPECT_EQ(back.affinity_flag, 1);
    EXPECT_EQ(back.scale_flag, 0);
    EXPECT_EQ(back.object_affn_flag, 1);

    object_info_t o = {2, {100, 160, 0, 0, 0}, {15.5, 0.1, 0, 0, 0}, {0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}};
    message.assign(object_info_bytes + 1, 0xEE);
    pack_object_info(o, message.data());
    EXPECT_EQ(message[object_info_bytes], 0xEE);
    object_info_t ob = unpack_object_info(message.data());
    EXPECT_EQ(ob.num_of_objects, 2);
    // Runs past the two objects in use, since unused slots must survive too.
    for (int j = 0; j < FUZZY_MAX_OBJECTS; j++) {
        EXPECT_EQ(ob.mean[j], o.mean[j]) << j;
        EXPECT_EQ(ob.sigma[j], o.sigma[j]) << j;
        EXPECT_EQ(ob.function[j], o.function[j]) << j;
        EXPECT_EQ(ob.mode[j], o.mode[j]) << j;
    }

    scale_info_t sc = {8, 13.0f, 0.3, 12, 2};
    message.assign(scale_info_bytes + 1, 0xEE);
    pack_scale_info(sc, message.data());
    EXPECT_EQ(message[scale_info_bytes], 0xEE);
    scale_info_t sb = unpack_scale_info(message.data());
    EXPECT_EQ(sb.max_scale, 8);
    EXPECT_EQ(sb.tolerance, 13.0f);
    // 0.3 has no exact binary form, so a trip through float would fail here.
    EXPECT_EQ(sb.sigma, 0.3);
    EXPECT_EQ(sb.cutoff_threshold, 12);
    EXPECT_EQ(sb.weight_function, 2);
}

}  // namespace
