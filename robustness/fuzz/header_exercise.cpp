/*
 * Feeds one block of bytes to the header reader and the two locating calls, then judges what they
 * return. exerciseHeader opens the bytes as the chosen kind of stream, runs the three calls on
 * that one stream with a rewind between them, and collects the codes in a HeaderOutcome.
 * outcomeProblem checks those codes against the two result lists. A stream that cannot be opened
 * leaves the codes at -1, which neither list holds, so it is reported too.
 */
#include "header_exercise.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "scene_fixture.h"
#include "vheader.h"

namespace robustness {

namespace {

// The caller owns copy because fmemopen reads straight from that buffer, so it must outlive the
// returned stream.
FILE *openStream(const uint8_t *bytes, size_t size, StreamKind kind, std::vector<uint8_t> &copy) {
    if (kind == StreamKind::Memory) {
        // A private copy: the reader must not depend on bytes past the end.
        copy.assign(bytes, bytes + size);
        // data() of an empty vector may be null; the spare byte gives a real address while the
        // stream size stays 0.
        if (copy.empty()) copy.push_back(0);
        return fmemopen(copy.data(), size, "rb");
    }
    int fd = memfd_create("header_exercise", 0);
    if (fd < 0) return nullptr;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    // The writes left the offset at the end, and the reader must start at byte 0.
    lseek(fd, 0, SEEK_SET);
    FILE *fp = fdopen(fd, "rb");
    if (!fp) close(fd);
    return fp;
}

}  // namespace

bool isReadHeaderResult(int code) {
    switch (code) {
    case 0: case 1: case 2: case 5: case 7: case 100: case 102: case 103:
    case 104: case 105: case 106: case 107:
        return true;
    default:
        return false;
    }
}

bool isHeaderLengthResult(int code) { return code == 0 || code == 2 || code == 5 || code == 100; }

HeaderOutcome exerciseHeader(const uint8_t *bytes, size_t size, StreamKind kind) {
    HeaderOutcome out;
    std::vector<uint8_t> copy;
    FILE *fp = openStream(bytes, size, kind, copy);
    if (!fp) return out;

    VHeader vh;
    std::memset(&vh, 0, sizeof vh);
    char group[8], element[8];
    std::memset(group, 'x', sizeof group);
    std::memset(element, 'x', sizeof element);
    // The memchr check below spans 6 bytes, five characters and a terminator; the x fill exposes a
    // text written without one.
    group[5] = element[5] = '\0';  // untouched buffers are still texts
    out.readHeader = VReadHeader(fp, &vh, group, element);
    out.pairTerminated = std::memchr(group, '\0', 6) != nullptr && std::memchr(element, '\0', 6) != nullptr;
    scenetest::freeHeader(vh);

    std::rewind(fp);
    int length = -1;
    out.headerLength = VGetHeaderLength(fp, &length);

    std::rewind(fp);
    out.locateData = VLocateData(fp, 0);
    std::fclose(fp);
    return out;
}

std::string outcomeProblem(const HeaderOutcome &o) {
    std::string problem;
    if (!isReadHeaderResult(o.readHeader)) problem += "VReadHeader gave " + std::to_string(o.readHeader) + "; ";
    if (!o.pairTerminated) problem += "the missing-item pair is not a terminated text; ";
    if (!isHeaderLengthResult(o.headerLength))
        problem += "VGetHeaderLength gave " + std::to_string(o.headerLength) + "; ";
    if (!isHeaderLengthResult(o.locateData))
        problem += "VLocateData gave " + std::to_string(o.locateData) + "; ";
    return problem;
}

}  // namespace robustness
