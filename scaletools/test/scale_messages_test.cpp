// The work and result messages of scalemap and scalefilter: every field at
// its documented offset, and back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "message_layout.h"
#include "scale_messages.h"

namespace {

// Packs one message, reads its leading numbers straight from the bytes, then unpacks it. The raw
// reads catch a layout change that pack and unpack would make alike and so hide in a round trip.
TEST(ScaleMessages, WorkFieldsSitAtTheirOffsetsAndComeBack) {
    slab_work work = {};
    // 12.375 has an exact binary form, so the checks can compare floats for equality.
    work.homogeneity_value = 12.375f;
    // Rows come before columns here: 217 is ysize and 181 is xsize, and the unequal values show a
    // swap.
    work.info = slab_info{3, 9, 217, 181, 16, 4095};
    work.lower = slab_range{3, 5};
    work.upper = slab_range{6, 9};
    work.planned = slab_range{4, 7};
    // The two targets hold state and item_size crosswise, 1 and 2 against 2 and 1, so mixing up
    // either the fields or the targets fails.
    work.targets[0].state = 1;
    work.targets[0].item_size = 2;
    // Too large for 32 bits, so a narrowed offset would not come back whole.
    work.targets[0].join.dataStart = 1234567890123LL;
    std::strcpy(work.targets[0].join.share.path, "/tmp/out.IM0.tmp");
    work.targets[1].state = 2;
    work.targets[1].item_size = 1;
    work.targets[1].join.share.inode = 77;

    unsigned char message[SLAB_WORK_BYTES];
    pack_slab_work(work, message);
    const MessageReader m(message, SLAB_WORK_BYTES);
    EXPECT_EQ(m.get<float>(0), 12.375f);
    // Order in the message after the float: info, lower, upper, planned. Entry 0 lies at byte 4
    // and entry 11, planned.slice_end, at byte 48.
    const int32_t ints[12] = {3, 9, 217, 181, 16, 4095, 3, 5, 6, 9, 4, 7};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(m.get<int32_t>(4 + 4 * k), ints[k]) << "field " << k;

    // The targets are checked only through this round trip, not at fixed offsets.
    const slab_work back = unpack_slab_work(message);
    EXPECT_EQ(back.homogeneity_value, 12.375f);
    EXPECT_EQ(back.info.slice_begin, 3);
    EXPECT_EQ(back.info.slice_end, 9);
    EXPECT_EQ(back.info.ysize, 217);
    EXPECT_EQ(back.info.xsize, 181);
    EXPECT_EQ(back.info.num_of_bits, 16);
    EXPECT_EQ(back.info.largest_density, 4095);
    EXPECT_EQ(back.lower.slice_end, 5);
    EXPECT_EQ(back.upper.slice_begin, 6);
    EXPECT_EQ(back.planned.slice_begin, 4);
    EXPECT_EQ(back.planned.slice_end, 7);
    EXPECT_EQ(back.targets[0].state, 1);
    EXPECT_EQ(back.targets[0].item_size, 2);
    EXPECT_EQ(back.targets[0].join.dataStart, 1234567890123LL);
    EXPECT_STREQ(back.targets[0].join.share.path, "/tmp/out.IM0.tmp");
    EXPECT_EQ(back.targets[1].state, 2);
    EXPECT_EQ(back.targets[1].item_size, 1);
    EXPECT_EQ(back.targets[1].join.share.inode, 77u);
}

TEST(ScaleMessages, ResultFieldsSitAtTheirOffsetsAndComeBack) {
    const slab_result result = {slab_info{10, 14, 64, 48, 8, 255}, 1, 60000, 9};
    unsigned char message[SLAB_RESULT_BYTES];
    pack_slab_result(result, message);
    const MessageReader m(message, SLAB_RESULT_BYTES);
    // No float leads this message, so the integers start at byte 0 and largest_scale, entry 8,
    // lies at byte 32.
    const int32_t ints[9] = {10, 14, 64, 48, 8, 255, 1, 60000, 9};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(m.get<int32_t>(4 * k), ints[k]) << "field " << k;

    const slab_result back = unpack_slab_result(message);
    EXPECT_EQ(back.info.slice_begin, 10);
    EXPECT_EQ(back.info.slice_end, 14);
    EXPECT_EQ(back.info.xsize, 48);
    EXPECT_EQ(back.info.largest_density, 255);
    EXPECT_EQ(back.written, 1);
    EXPECT_EQ(back.largest_filtered, 60000);
    EXPECT_EQ(back.largest_scale, 9);
}

}  // namespace
