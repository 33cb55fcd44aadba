// Times the phases of slabdist's voxel transform in one process, on an IM0
// scene: reading and unpacking, the feature mask, the in-slice passes (the
// slaves' share of the work, all slabs together), the pass across slices
// with roots and signs (the master's), the 8-bit scaling and the writing.
//
//   phases scene.IM0 out.IM0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "slabdist_kernels.h"
#include "vheader.h"
#include "vscene.h"

using namespace slabdist;

// The clock's zero point is arbitrary, so only differences between two calls mean anything.
static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void fail(const char *what) {
    std::fprintf(stderr, "phases: %s\n", what);
    std::exit(1);
}

int main(int argc, char **argv) {
    if (argc != 3) fail("usage: phases scene.IM0 out.IM0");
    double t0 = now();
    FILE *fp = std::fopen(argv[1], "rb");
    if (!fp) fail("cannot open the scene");
    VHeader vh;
    char group[6], element[6];
    int rc = VReadHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(rc)) fail("cannot read the header");
    int hdrlen = 0;
    // The length is needed for the seek past the header below. Other depths are refused because
    // the loop unpacks bits.
    if (VGetHeaderLength(fp, &hdrlen) != 0 || vh.scn.num_of_bits != 1) fail("not a binary scene");
    int64_t nx = vh.scn.xysize[0], ny = vh.scn.xysize[1], nz = vh.scn.num_of_subscenes[0];
    // The products are formed in 64 bits, since a volume may hold more voxels than an int can
    // count.
    int64_t plane = nx * ny, n = plane * nz, packedBytes = static_cast<int64_t>(VPackedBytes(static_cast<size_t>(plane)));
    std::vector<unsigned char> packed(packedBytes), volume(n);
    std::fseek(fp, hdrlen, SEEK_SET);
    for (int64_t z = 0; z < nz; ++z) {
        int got = 0;
        if (VReadData(packed.data(), 1, static_cast<int>(packedBytes), fp, &got) != 0) fail("short data");
        // Unpacks to 0 and 255 rather than 0 and 1. This volume serves twice: for the feature
        // mask, and again when the transform is finished.
        VUnpackBitSlice(packed.data(), static_cast<size_t>(plane), volume.data() + plane * z,
                        static_cast<unsigned char>(0), static_cast<unsigned char>(255));
    }
    std::fclose(fp);
    // Each time stamp is taken before the next phase allocates its arrays, so the cost of
    // allocating and zeroing them is part of that phase's figure.
    double t1 = now();
    std::vector<unsigned char> mask(n);
    voxelFeatureMask(volume.data(), nx, ny, nz, mask.data());
    double t2 = now();
    std::vector<float> dist(n);
    std::vector<int32_t> feat(n);
    // Leaves intermediate distances in dist, which finishVoxelTransform then completes in place.
    // The two calls cannot be swapped, and dist is not a result between them.
    slabTransform(mask.data(), nx, ny, nz, dist.data(), feat.data());
    double t3 = now();
    finishVoxelTransform(dist.data(), volume.data(), nx, ny, nz);
    double t4 = now();
    // The scaling needs the largest magnitude of the whole volume before it can map the first
    // voxel, hence two passes over dist, both timed as scaling.
    float m = largestMagnitude(dist.data(), n);
    std::vector<unsigned char> out(n);
    scaleMagnitudes(dist.data(), n, m, out.data());
    double t5 = now();
    FILE *of = std::fopen(argv[2], "wb+");
    if (!of) fail("cannot create the output");
    // The input's header is reused for the output, so what it says about the scene carries over.
    // Only the depth changes, to 8 bits numbered up to 7.
    vh.scn.num_of_bits = 8;
    vh.scn.bit_fields[1] = 7;
    rc = VWriteHeader(of, &vh, group, element);
    if (!VHeaderResultUsable(rc)) fail("cannot write the output header");
    for (int64_t z = 0; z < nz; ++z) {
        int written = 0;
        VWriteData(out.data() + plane * z, 1, static_cast<int>(plane), of, &written);
    }
    VCloseData(of);
    // Taken after the output is closed, so the closing counts as writing.
    double t6 = now();
    std::printf("read+unpack %.3f  mask %.3f  in-slice passes %.3f  z pass+finish %.3f  scaling %.3f  write %.3f (s)\n",
                t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5);
    return 0;
}
