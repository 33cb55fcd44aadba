/*
 * Writes small scenes to files and reads them back through the scene library, and runs shell
 * commands for the tests. In memory a voxel takes 16 bits whatever its depth on disk; writing and
 * reading convert one slice at a time and share one rule for the size of a packed slice. A scene
 * goes out as header, slices and closing call, in that order, and comes back as header, checks on
 * the extents and depth, and then data. Failures of the library turn into exceptions once the
 * stream is closed and the record released. The raw byte helpers let a test check the layout on
 * disk without the reader.
 */
#include "scene_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vscene.h"

namespace scenetest {

std::string useShippedEnvironment() {
    const char *env = std::getenv("ORVELAN_ENV");
    // An empty variable counts as unset. The setenv below must therefore overwrite, or the empty
    // value would stay. Programs started later by runCommand inherit the setting.
    if (env && *env) return env;
    setenv("ORVELAN_ENV", SUITE_SOURCE_ENV_DIR, 1);
    return SUITE_SOURCE_ENV_DIR;
}

VHeader makeHeader(const Scene &s) {
    uint16_t lo = 0, hi = 0;
    for (size_t i = 0; i < s.voxels.size(); ++i) {
        // The first voxel sets both ends of the range; without that, lo would stay at 0. Voxels 5,
        // 9, 7 give 5 and 9, and a scene with no voxels gives 0 and 0.
        if (i == 0 || s.voxels[i] < lo) lo = s.voxels[i];
        if (i == 0 || s.voxels[i] > hi) hi = s.voxels[i];
    }
    // The library gets a bare pointer with no length, so a short list has to be caught here. An
    // empty list passes as null and means 0, 1, 2, and so on.
    if (!s.locations.empty() && s.locations.size() < static_cast<size_t>(s.slices))
        throw std::out_of_range("makeHeader: fewer locations than slices");
    VHeader vh;
    if (VInitSceneHeader(&vh, s.width, s.height, s.slices, s.bits, s.pixelX, s.pixelY,
                         s.locations.empty() ? nullptr : s.locations.data(), lo, hi, V_SCENE_FRAME) != V_OK)
        throw std::runtime_error("out of memory");
    return vh;
}

void freeHeader(VHeader &vh) {
    VReleaseHeader(&vh);
}

// Bytes of one slice on disk. A 1-bit slice is rounded up to whole bytes: 3 x 3 voxels take 2
// bytes at 1 bit, 9 at 8 bits and 18 at 16. The cast comes before the product so that it is not
// computed in int.
static size_t sliceBytes(int bits, int w, int h) {
    size_t n = static_cast<size_t>(w) * h;
    if (bits == 1) return VPackedBytes(n);
    return n * (bits / 8);
}

void writeScene(const std::string &path, const Scene &s) {
    useShippedEnvironment();
    // Checked before the file is created, because the loop below takes width * height voxels for
    // every slice without looking at the vector's size.
    if (s.voxels.size() != static_cast<size_t>(s.width) * s.height * s.slices)
        throw std::runtime_error("writeScene: voxel count does not match the extents");
    VHeader vh = makeHeader(s);
    FILE *fp = std::fopen(path.c_str(), "wb+");
    if (!fp) {
        freeHeader(vh);
        throw std::runtime_error("writeScene: cannot create " + path);
    }
    char group[6], element[6];
    int rc = VWriteHeader(fp, &vh, group, element);
    // The record is done with once the header is written; releasing it before the check covers
    // both outcomes.
    freeHeader(vh);
    if (!VHeaderResultUsable(rc)) {
        std::fclose(fp);
        throw std::runtime_error("writeScene: header write failed with " + std::to_string(rc));
    }
    size_t plane = static_cast<size_t>(s.width) * s.height;
    std::vector<unsigned char> bytes(sliceBytes(s.bits, s.width, s.height));
    for (int z = 0; z < s.slices; ++z) {
        const uint16_t *src = s.voxels.data() + plane * z;
        int written = 0;
        if (s.bits == 16) {
            // VWriteData gets a copy, so the caller's scene can't change. The element size of 2
            // makes the library store whole words high byte first: 0x0102 goes out as 01 02.
            std::vector<uint16_t> row(src, src + plane);
            rc = plane ? VWriteData(row.data(), 2, static_cast<int>(plane), fp, &written) : 0;
        } else {
            // Only the low byte is kept at 8 bits, so 300 would be stored as 44. At 1 bit each
            // nonzero voxel becomes 1.
            if (s.bits == 8)
                for (size_t i = 0; i < plane; ++i) bytes[i] = static_cast<unsigned char>(src[i]);
            else
                VPackBitSlice(src, plane, bytes.data());
            rc = bytes.empty() ? 0 : VWriteData(bytes.data(), 1, static_cast<int>(bytes.size()), fp, &written);
        }
        if (rc != 0) {
            std::fclose(fp);
            throw std::runtime_error("writeScene: data write failed for " + path);
        }
    }
    // VCloseData releases the stream whatever happens.
    if (VCloseData(fp) != 0) throw std::runtime_error("writeScene: cannot complete " + path);
}

Scene readScene(const std::string &path, VHeader *headerOut) {
    useShippedEnvironment();
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) throw std::runtime_error("readScene: cannot open " + path);
    VHeader vh;
    std::memset(&vh, 0, sizeof vh);  // an early failure leaves the record untouched
    // Starts as empty texts, so that the exception message below stays well formed if the reader
    // fails before it fills them.
    char group[6] = "", element[6] = "";
    int rc = VReadHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(rc)) {
        std::fclose(fp);
        freeHeader(vh);
        throw std::runtime_error("readScene: header of " + path + " gives " + std::to_string(rc) +
                                 " (" + group + "," + element + ")");
    }
    Scene s;
    s.width = vh.scn.xysize[0];
    s.height = vh.scn.xysize[1];
    // A record without slice counts gives 0 slices, and the data loop then does not run.
    s.slices = vh.scn.num_of_subscenes ? vh.scn.num_of_subscenes[0] : 0;
    s.bits = vh.scn.num_of_bits;
    s.pixelX = vh.scn.xypixsz[0];
    s.pixelY = vh.scn.xypixsz[1];
    // Must come before the sizes are computed: a negative extent would turn into a huge size_t,
    // and a negative slice count would give assign a backwards range.
    if (s.width < 0 || s.height < 0 || s.slices < 0) {
        std::fclose(fp);
        freeHeader(vh);
        throw std::runtime_error("readScene: negative extents in " + path);
    }
    // Of dimension 3 the reader gives exactly one location per slice.
    if (vh.scn.loc_of_subscenes && vh.scn.dimension == 3)
        s.locations.assign(vh.scn.loc_of_subscenes, vh.scn.loc_of_subscenes + s.slices);
    // The code below tells only 16, 8 and the rest apart. A depth of 12 would otherwise get 12 / 8
    // = 1 byte per voxel and then be unpacked as single bits.
    if (s.bits != 1 && s.bits != 8 && s.bits != 16) {
        std::fclose(fp);
        freeHeader(vh);
        throw std::runtime_error("readScene: unsupported depth in " + path);
    }
    size_t plane = static_cast<size_t>(s.width) * s.height;
    s.voxels.assign(plane * s.slices, 0);
    if (VLocateData(fp, 0) != 0) {
        std::fclose(fp);
        freeHeader(vh);
        throw std::runtime_error("readScene: cannot locate the data of " + path);
    }
    std::vector<unsigned char> bytes(sliceBytes(s.bits, s.width, s.height));
    std::vector<uint16_t> words(plane);
    // An empty plane skips the loop, so the library is never asked for zero elements.
    for (int z = 0; z < s.slices && plane; ++z) {
        uint16_t *dst = s.voxels.data() + plane * z;
        int got = 0;
        if (s.bits == 16) {
            // The buffer is reused for each slice. A short read shows in rc, checked after the
            // copy; the partly filled scene is then dropped by the exception.
            rc = VReadData(words.data(), 2, static_cast<int>(plane), fp, &got);
            std::copy(words.begin(), words.end(), dst);
        } else {
            rc = VReadData(bytes.data(), 1, static_cast<int>(bytes.size()), fp, &got);
            if (s.bits == 8)
                std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(plane), dst);
            else
                VUnpackBitSlice(bytes.data(), plane, dst);
        }
        if (rc != 0) {
            std::fclose(fp);
            freeHeader(vh);
            throw std::runtime_error("readScene: data of " + path + " end too soon");
        }
    }
    std::fclose(fp);
    // Hands over the record with its heap arrays, so it must not be freed here as well. When an
    // exception is thrown, headerOut has not been touched and the caller has nothing to free.
    if (headerOut)
        *headerOut = vh;
    else
        freeHeader(vh);
    return s;
}

std::string readFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Takes the header length from the library and the rest of the file as it stands. Failures give an
// empty string instead of an exception, so a test sees them as a mismatch.
std::string sceneDataBytes(const std::string &path) {
    useShippedEnvironment();
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return {};
    int len = 0;
    int rc = VGetHeaderLength(fp, &len);
    std::fclose(fp);
    if (rc != 0) return {};
    std::string all = readFileBytes(path);
    // substr throws when it starts past the end, so a file shorter than its header gives an empty
    // string. One that ends with its header gives the same.
    return all.size() >= static_cast<size_t>(len) ? all.substr(static_cast<size_t>(len)) : std::string();
}

// Inside single quotes the shell treats no character as special, but a single quote can't appear
// there. Each one closes the quoted part, adds an escaped quote and opens a new part: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string &word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

CommandResult runCommand(const std::string &command, int timeoutSeconds) {
    // popen starts a shell of its own, so the command is quoted to reach the inner shell
    // unchanged. At the limit timeout sends TERM, and KILL 5 seconds later if that did not help; a
    // run ended by TERM gives status 124. The redirection stands outside the quotes and so also
    // catches messages of timeout itself.
    std::string full = "timeout -k 5 " + std::to_string(timeoutSeconds) + " /bin/sh -c " +
                       shellQuote(command) + " 2>&1";
    CommandResult r;
    FILE *p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Called only after the output has been read to its end, since a command with a full pipe
    // would block and never finish. A result that is neither an exit nor a signal leaves the
    // status at -1.
    int st = pclose(p);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.status = 128 + WTERMSIG(st);
    return r;
}

std::string programPath(const std::string &name) { return std::string(SUITE_BIN_DIR) + "/" + name; }

std::string mpiexec(int np) {
    std::string launcher = std::string(SUITE_MPIEXEC) + " " + SUITE_MPIEXEC_NUMPROC_FLAG + " " + std::to_string(np);
    const std::string preflags = SUITE_MPIEXEC_PREFLAGS;
    // The flags are joined unquoted, so the shell splits them into separate words.
    return preflags.empty() ? launcher : launcher + " " + preflags;
}

int testProcesses() {
    const char *text = std::getenv("SUITE_TEST_PROCESSES");
    // An empty value is refused like a missing one, so a case can't run with a guessed process
    // count.
    if (!text || !*text) throw std::runtime_error("SUITE_TEST_PROCESSES is not set: run the case through ctest");
    return std::atoi(text);
}

std::string makeTempDir(const std::string &tag) {
    std::string base = "tmp_" + tag + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero
    // byte. The result is built from that buffer, as base still holds the pattern.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("cannot create a temporary directory");
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("cannot read the working directory");
    // The path is absolute, so it still holds for a command that changes its directory. Nothing
    // here removes the directory.
    return std::string(cwd) + "/" + name.data();
}

}  // namespace scenetest
