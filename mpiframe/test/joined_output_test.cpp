// A slave's writes into the master's temporary: the target's message
// fields, and the bytes that reach the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "joined_output.h"
#include "scene_fixture.h"
#include "voutput.h"

namespace {

// The target carries the temporary's identity whole; texts that fill their
// fields, or claim to, come back cut and ended within them.
TEST(JoinTarget, RoundTripAndTextsEndWithinTheirFields) {
    JoinTarget t;
    t.dataStart = (int64_t{1} << 33) + 7;
    t.share.device = 0x0123456789abcdefULL;
    t.share.inode = 0xfedcba9876543210ULL;
    std::strcpy(t.share.host, "boot-id host");
    std::strcpy(t.share.path, "/data/.out.orvelan-tmp-abc.IM0");
    std::vector<unsigned char> msg(3 + joinTargetBytes, 0xAA);
    MessageWriter out(msg.data(), msg.size());
    packJoinTarget(t, out, 3);
    EXPECT_EQ(msg[0], 0xAA);
    JoinTarget back = unpackJoinTarget(MessageReader(msg.data(), msg.size()), 3);
    EXPECT_EQ(back.dataStart, t.dataStart);
    EXPECT_EQ(back.share.device, t.share.device);
    EXPECT_EQ(back.share.inode, t.share.inode);
    EXPECT_STREQ(back.share.host, t.share.host);
    EXPECT_STREQ(back.share.path, t.share.path);

    // A message whose texts have no end: they are cut to their fields.
    std::memset(msg.data() + 3 + 24, 'x', msg.size() - 3 - 24);
    back = unpackJoinTarget(MessageReader(msg.data(), msg.size()), 3);
    EXPECT_EQ(std::strlen(back.share.host), sizeof back.share.host - 1);
    EXPECT_EQ(std::strlen(back.share.path), sizeof back.share.path - 1);
}

// A temporary of 4 header bytes and 6 voxels of 2 bytes, joined from this
// process: writes in place and from a copy land in the file's order at
// their places; the copy leaves the caller's values as they were.
TEST(JoinedOutput, WritesLandAtTheirPlacesInTheFilesOrder) {
    scenetest::useShippedEnvironment();
    const std::string dir = scenetest::makeTempDir("JoinedOutput");
    VOutputFile *o = VOutputOpen((dir + "/out.bin").c_str(), "wb");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(std::fwrite("HEAD", 1, 4, VOutputStream(o)), 4u);
    ASSERT_EQ(std::fflush(VOutputStream(o)), 0);
    JoinTarget target;
    ASSERT_TRUE(joinTargetOf(o, 4, &target));

    JoinedOutput joined;
    ASSERT_TRUE(joined.open(target));
    uint16_t low[3] = {0x0102, 0x0304, 0x0506}, high[3] = {0x0708, 0x090a, 0x0b0c};
    EXPECT_TRUE(joined.writeCopy(6, high, 2, 3));
    EXPECT_EQ(high[0], 0x0708);
    EXPECT_TRUE(joined.write(0, low, 2, 3));
    EXPECT_EQ(joined.error(), 0);
    joined.close();
    ASSERT_EQ(VOutputCommit(o), 0);

    uint16_t values[6];
    const std::string bytes = scenetest::readFileBytes(dir + "/out.bin");
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 4), "HEAD");
    // The file's order is the scene format's: most significant byte first.
    const uint16_t expected[6] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c};
    for (int k = 0; k < 6; ++k) {
        values[k] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[4 + 2 * k]) << 8 |
                                          static_cast<unsigned char>(bytes[5 + 2 * k]));
        EXPECT_EQ(values[k], expected[k]) << k;
    }
}

// No target, or a failed write: nothing joined, the failure's errno kept.
TEST(JoinedOutput, AFailedWriteClosesItAndKeepsTheReason) {
    JoinedOutput joined;
    EXPECT_FALSE(joined.open(JoinTarget()));
    unsigned char byte = 1;
    EXPECT_FALSE(joined.write(0, &byte, 1, 1));

    scenetest::useShippedEnvironment();
    const std::string dir = scenetest::makeTempDir("JoinedOutputFails");
    VOutputFile *o = VOutputOpen((dir + "/out.bin").c_str(), "wb");
    ASSERT_NE(o, nullptr);
    JoinTarget target;
    ASSERT_TRUE(joinTargetOf(o, 0, &target));
    ASSERT_TRUE(joined.open(target));
    // Beyond the largest file the file system takes.
    EXPECT_FALSE(joined.write(int64_t{1} << 62, &byte, 1, 1));
    EXPECT_EQ(joined.error(), EFBIG);
    EXPECT_FALSE(joined.isOpen());
    VOutputAbandon(o);
}

}  // namespace
