// Voxel data input and output: the byte-order probe and conversions of every
// host layout, short reads and failed writes, locating data, and the close
// that completes a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "header_bytes.h"
#include "lib_util.h"
#include "scene_fixture.h"
#include "v_internal.h"
#include "vheader.h"

using namespace scenetest;

namespace {

std::string bytesOf(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

}  // namespace

TEST(ByteOrder, ProbesClassifyTheHostLayouts) {
    EXPECT_EQ(v_order4_from_probe(0x00010203u), V_ORDER_BIG);
    EXPECT_EQ(v_order4_from_probe(0x03020100u), V_ORDER_LITTLE);
    EXPECT_EQ(v_order4_from_probe(0x01000302u), V_ORDER_HALF_SWAPPED);
    EXPECT_EQ(v_order4_from_probe(0x02030001u), V_ORDER_HALVES);
    EXPECT_EQ(v_order4_from_probe(0x01020300u), V_ORDER_UNKNOWN);
    EXPECT_EQ(v_swap2_from_probe(0x0100), 1);
    EXPECT_EQ(v_swap2_from_probe(0x0001), 0);
}

// For each layout: the host's bytes of the 32-bit value 0x00010203 (which are
// the probe bytes read back under that layout) go to the file as 00 01 02 03
// and come back as they were.
TEST(ByteOrder, EveryFourByteLayoutWritesBigEndianAndReadsBack) {
    struct Case {
        int order;
        unsigned char host[4];
    } cases[] = {{V_ORDER_BIG, {0, 1, 2, 3}},
                 {V_ORDER_LITTLE, {3, 2, 1, 0}},
                 {V_ORDER_HALF_SWAPPED, {1, 0, 3, 2}},
                 {V_ORDER_HALVES, {2, 3, 0, 1}}};
    for (const Case &c : cases) {
        unsigned char host[8];
        std::memcpy(host, c.host, 4);
        std::memcpy(host + 4, c.host, 4);
        FILE *fp = std::tmpfile();
        ASSERT_EQ(v_write_items_in_order(host, 4, 2, fp, 0, c.order), 2) << c.order;
        EXPECT_EQ(bytesOf(host, 4), bytesOf(c.host, 4)) << "caller's buffer changed";
        EXPECT_EQ(lt::fileBytes(fp), std::string("\x00\x01\x02\x03\x00\x01\x02\x03", 8)) << c.order;
        unsigned char back[8] = {0};
        std::rewind(fp);
        ASSERT_EQ(v_read_items_in_order(back, 4, 2, fp, 0, c.order), 2);
        EXPECT_EQ(bytesOf(back, 8), bytesOf(host, 8)) << c.order;
        std::fclose(fp);
    }
    // An unknown layout reads 4-byte items unconverted and writes none.
    FILE *fp = std::tmpfile();
    unsigned char v[4] = {9, 8, 7, 6};
    EXPECT_EQ(v_write_items_in_order(v, 4, 1, fp, 0, V_ORDER_UNKNOWN), 0);
    EXPECT_EQ(lt::fileBytes(fp), "");
    std::fwrite("\x01\x02\x03\x04", 1, 4, fp);
    std::rewind(fp);
    EXPECT_EQ(v_read_items_in_order(v, 4, 1, fp, 0, V_ORDER_UNKNOWN), 1);
    EXPECT_EQ(bytesOf(v, 4), std::string("\x01\x02\x03\x04", 4));
    std::fclose(fp);
}

TEST(ByteOrder, LongRunsGoThroughTheScratchBufferUnchanged) {
    // 1234 items: several 250- and 500-item chunks and a partial one.
    for (int size : {2, 4}) {
        std::vector<unsigned char> host(1234 * static_cast<size_t>(size));
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i * 31 + 7);
        std::vector<unsigned char> copy = host;
        FILE *fp = std::tmpfile();
        ASSERT_EQ(v_write_items_in_order(host.data(), size, 1234, fp, 1, V_ORDER_LITTLE), 1234);
        EXPECT_EQ(host, copy);
        std::string file = lt::fileBytes(fp);
        ASSERT_EQ(file.size(), host.size());
        for (size_t i = 0; i < file.size(); ++i) {
            size_t item = i / size, k = i % size;
            ASSERT_EQ(static_cast<unsigned char>(file[i]), host[item * size + (size - 1 - k)]) << i;
        }
        std::fclose(fp);
    }
}

TEST(VoxelData, SixteenBitValuesAreBigEndianAndTheBufferKept) {
    FILE *fp = std::tmpfile();
    unsigned short v[2] = {0x0102, 0x0304};
    int n = -1;
    ASSERT_EQ(VWriteData(v, 2, 2, fp, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(v[0], 0x0102);
    EXPECT_EQ(v[1], 0x0304);
    EXPECT_EQ(lt::fileBytes(fp), std::string("\x01\x02\x03\x04", 4));
    std::rewind(fp);
    unsigned short back[2] = {0, 0};
    ASSERT_EQ(VReadData(back, 2, 2, fp, &n), 0);
    EXPECT_EQ(back[0], 0x0102);
    EXPECT_EQ(back[1], 0x0304);
    std::fclose(fp);
}

TEST(VoxelData, ShortReadsCountWhatArrivedAndLeaveItUnconverted) {
    FILE *fp = std::tmpfile();
    std::fwrite("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 1, 16, fp);
    std::rewind(fp);
    unsigned char one[20];
    int n = -1;
    EXPECT_EQ(VReadData(one, 1, 20, fp, &n), 2);
    EXPECT_EQ(n, 16);
    // Ten 4-byte items asked at four items before the end.
    std::rewind(fp);
    unsigned int four[10];
    EXPECT_EQ(VReadData(four, 4, 10, fp, &n), 2);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(bytesOf(four, 16), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
    std::fclose(fp);
}

TEST(VoxelData, FailedWritesReturnThreeWithTheCount) {
    FILE *fp = std::fopen("/dev/null", "rb");
    ASSERT_NE(fp, nullptr);
    unsigned short v[3] = {1, 2, 3};
    int n = -1;
    EXPECT_EQ(VWriteData(v, 2, 3, fp, &n), 3);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(VWriteData(v, 1, 3, fp, &n), 3);
    EXPECT_EQ(n, 0);
    std::fclose(fp);
}

// A positioned write of several megabyte blocks and a partial one lands where
// asked, in the bytes VWriteData writes, past what the stream buffered, and
// leaves the stream where it was.
TEST(VoxelData, PositionedWritesMatchTheStreamWrites) {
    for (int size : {1, 2, 4}) {
        const int items = (5 << 19) / size + 3;  // 2.5 MiB and a few items
        std::vector<unsigned char> host(static_cast<size_t>(items) * size);
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i * 131 + i / 7);
        FILE *expected = std::tmpfile();
        int n = -1;
        std::fputs("head", expected);
        ASSERT_EQ(VWriteData(host.data(), size, items, expected, &n), 0);

        FILE *fp = std::tmpfile();
        std::fputs("headtail", fp);  // in the stream's buffer; "tail" is overwritten
        std::vector<unsigned char> buffer = host;
        ASSERT_EQ(VWriteDataAt(buffer.data(), size, items, fp, 4, &n), 0) << size;
        EXPECT_EQ(n, items);
        EXPECT_EQ(std::ftell(fp), 8) << size;
        EXPECT_TRUE(lt::fileBytes(fp) == lt::fileBytes(expected)) << size;
        // The buffer is left in file order.
        EXPECT_TRUE(bytesOf(buffer.data(), buffer.size()) == lt::fileBytes(expected).substr(4)) << size;
        std::fclose(fp);
        std::fclose(expected);
    }
}

TEST(VoxelData, PositionedWritesReportPipesAndFailures) {
    unsigned short v[3] = {1, 2, 3};
    int n = -1;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FILE *pipeOut = fdopen(ends[1], "w");
    EXPECT_EQ(VWriteDataAt(v, 2, 3, pipeOut, 0, &n), 5);
    EXPECT_EQ(n, 0);
    std::fclose(pipeOut);
    close(ends[0]);
    FILE *readOnly = std::fopen("/dev/null", "rb");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(VWriteDataAt(v, 2, 3, readOnly, 0, &n), 3);
    EXPECT_EQ(n, 0);
    std::fclose(readOnly);
}

TEST(VoxelData, LocateDataReportsFilesThatAreNotScenes) {
    struct Case {
        const char *name;
        std::string bytes;
        int offset;
        int rc;
    } cases[] = {
        {"empty file", "", 0, 2},
        {"first item not a group length", hb::item(0, 1, hb::be32(12)), 0, 100},
        {"offset before the file start", hb::frame({}), -100, 5},
        {"bare framing", hb::frame({}), 0, 0},
    };
    for (const Case &c : cases) {
        FILE *fp = std::tmpfile();
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
        EXPECT_EQ(VLocateData(fp, c.offset), c.rc) << c.name;
        std::fclose(fp);
    }
}

namespace {

// A stream over memory whose close can be made to fail.
struct MemFile {
    std::string data;
    long pos = 0;
    bool failClose = false;
    int closes = 0;
};

ssize_t memRead(void *c, char *buf, size_t n) {
    MemFile *m = static_cast<MemFile *>(c);
    if (m->pos >= static_cast<long>(m->data.size())) return 0;
    size_t k = std::min(n, m->data.size() - static_cast<size_t>(m->pos));
    std::memcpy(buf, m->data.data() + m->pos, k);
    m->pos += static_cast<long>(k);
    return static_cast<ssize_t>(k);
}

ssize_t memWrite(void *c, const char *buf, size_t n) {
    MemFile *m = static_cast<MemFile *>(c);
    if (m->data.size() < static_cast<size_t>(m->pos) + n) m->data.resize(static_cast<size_t>(m->pos) + n);
    std::memcpy(&m->data[static_cast<size_t>(m->pos)], buf, n);
    m->pos += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

int memSeek(void *c, off64_t *off, int whence) {
    MemFile *m = static_cast<MemFile *>(c);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : static_cast<long>(m->data.size());
    if (base + *off < 0) return -1;
    m->pos = static_cast<long>(base + *off);
    *off = m->pos;
    return 0;
}

int memClose(void *c) {
    MemFile *m = static_cast<MemFile *>(c);
    ++m->closes;
    return m->failClose ? -1 : 0;
}

}  // namespace

// The stream is released on every path, success or failure, exactly once:
// a failed close, and a file whose length fields cannot be completed.
TEST(VoxelData, CloseDataReleasesTheStreamOnEveryPath) {
    useShippedEnvironment();
    struct Case {
        const char *name;
        bool failClose;
        bool noHeader;
        int rc;
    } cases[] = {{"good", false, false, 0}, {"close fails", true, false, 3}, {"no header", false, true, 100}};
    for (const Case &c : cases) {
        MemFile mem;
        mem.failClose = c.failClose;
        FILE *fp = fopencookie(&mem, "w+", cookie_io_functions_t{memRead, memWrite, memSeek, memClose});
        ASSERT_NE(fp, nullptr);
        VHeader vh = makeHeader(Scene(2, 2, 1, 8));
        char g[6], e[6];
        if (c.noHeader) {
            std::fputs("not a scene at all, only some text past the first group", fp);
        } else {
            ASSERT_EQ(VWriteHeader(fp, &vh, g, e), 107);
            unsigned char data[4] = {1, 2, 3, 4};
            int n = 0;
            ASSERT_EQ(VWriteData(data, 1, 4, fp, &n), 0);
        }
        EXPECT_EQ(VCloseData(fp), c.rc) << c.name;
        EXPECT_EQ(mem.closes, 1) << c.name;
        // The length fields reached the file before the close.
        if (!c.noHeader) {
            EXPECT_EQ(hb::get32(mem.data, 20), mem.data.size() - 24) << c.name;
        }
        freeHeader(vh);
    }
}
