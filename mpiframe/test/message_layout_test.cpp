/*
 * Checks the packing and unpacking of message fields in a plain byte buffer, without sending
 * anything. A MessageWriter and a MessageReader are set over the same bytes, so what one puts the
 * other must get back at the same offset. The cases go from values that fit, through texts that do
 * not, to accesses that leave the buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "message_layout.h"

TEST(MessageLayout, FieldsOfEveryWidthRoundTripAtUnalignedOffsets) {
    std::vector<unsigned char> bytes(40, 0xAB);
    // Fields lie back to back from byte 1: the int32 fills 1 to 4, the double 5 to 12, and the
    // text ends at 35, so bytes 0 and 36 must keep 0xAB.
    MessageWriter out(bytes.data(), bytes.size());
    out.put<int32_t>(1, -7);
    out.put<double>(5, 0.1);
    out.put<float>(13, -2.5f);
    out.put<int64_t>(17, int64_t{1} << 40);
    out.put<uint16_t>(25, 0xFFFE);
    out.zero(27, 3);
    out.putText(30, 6, "host");

    MessageReader in(bytes.data(), bytes.size());
    EXPECT_EQ(in.get<int32_t>(1), -7);
    EXPECT_EQ(in.get<double>(5), 0.1);
    EXPECT_EQ(in.get<float>(13), -2.5f);
    EXPECT_EQ(in.get<int64_t>(17), int64_t{1} << 40);
    EXPECT_EQ(in.get<uint16_t>(25), 0xFFFE);
    for (size_t k = 27; k < 30; ++k) EXPECT_EQ(bytes[k], 0) << k;
    char text[6];
    in.getText(30, 6, text);
    EXPECT_STREQ(text, "host");
    // The bytes around the fields are untouched.
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[36], 0xAB);
}

TEST(MessageLayout, TextIsCutToItsFieldAndAlwaysEndsWithinIt) {
    unsigned char bytes[8];
    MessageWriter out(bytes, sizeof bytes);
    // The field is bytes 2 to 5: three letters and the ending zero at 5.
    out.putText(2, 4, "longer");
    EXPECT_EQ(bytes[5], 0);
    char text[4];
    MessageReader(bytes, sizeof bytes).getText(2, 4, text);
    EXPECT_STREQ(text, "lon");

    // A field that holds no ending of its own is still read as one that ends.
    unsigned char full[4] = {'a', 'b', 'c', 'd'};
    MessageReader(full, 4).getText(0, 4, text);
    EXPECT_STREQ(text, "abc");
}

TEST(MessageLayout, AccessPastTheEndThrowsAndWritesNothing) {
    std::vector<unsigned char> bytes(12, 0x11);
    MessageWriter out(bytes.data(), bytes.size());
    MessageReader in(bytes.data(), bytes.size());
    EXPECT_THROW(out.put<int32_t>(9, 2), std::out_of_range);
    // Offset plus size wraps round to 5 here, so a bound check on the plain sum would let it
    // through.
    EXPECT_THROW(out.put<double>(SIZE_MAX - 2, 2.0), std::out_of_range);
    EXPECT_THROW(out.putText(10, 3, "x"), std::out_of_range);
    // Even an empty range must not start past the end, while one starting at 12, the end itself,
    // is held.
    EXPECT_THROW(out.zero(13, 0), std::out_of_range);
    EXPECT_THROW(in.get<int64_t>(5), std::out_of_range);
    EXPECT_EQ(bytes, std::vector<unsigned char>(12, 0x11));

    EXPECT_NO_THROW(out.put<int32_t>(8, 1));
    EXPECT_EQ(in.get<int32_t>(8), 1);
    EXPECT_TRUE(in.holds(12, 0));
    EXPECT_FALSE(in.holds(11, 2));
    EXPECT_FALSE(in.holds(SIZE_MAX, 2));
}
