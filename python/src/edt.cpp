// edt.cpp - edt: the exact distance transform in millimetres (distkernel)
// on an array, as slabdist's float run computes it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "distkernel.h"
#include "functions.h"
#include "released.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

using distkernel::Sign;
using distkernel::Sites;

// Takes real Python bools and the two words only: an integer such as 1 is refused, not read as
// True. False and 'outside' give the same Sign, so later code cannot tell them apart.
Sign takeSign(py::handle object) {
    if (py::isinstance<py::bool_>(object)) return object.cast<bool>() ? Sign::Signed : Sign::Outside;
    if (py::isinstance<py::str>(object)) {
        const std::string word = object.cast<std::string>();
        if (word == "inside") return Sign::Inside;
        if (word == "outside") return Sign::Outside;
    }
    throw py::value_error("signed must be True, False, 'inside' or 'outside'");
}

// Slices per piece of the slice stage: pieces short enough that Ctrl-C is
// seen soon, long enough to keep the threads busy.
int64_t slicesPerPiece(const distkernel::Grid &g) {
    // A plane of 0 voxels counts as 1, which keeps the division below defined.
    const int64_t plane = std::max<int64_t>(g.plane(), 1);
    // 2^18 voxels per piece: a 256 x 256 plane gives 4 slices, 512 x 512 gives 1, and a larger
    // plane divides to 0 and is raised to 1.
    return std::max<int64_t>(1, (int64_t(1) << 18) / plane);
}

// The first stage treats slices independently, so it can be cut into pieces that stop between
// them; the second combines slices and starts only when inPlane is filled for the whole volume.
// inPlane needs one entry per voxel of the grid.
template <typename Label>
void transformInPieces(const Label *labels, const distkernel::Grid &grid, Sites sites, int32_t *inPlane,
                       const distkernel::Outputs<Label> &out, int threads, const std::atomic<bool> &cancel) {
    const int64_t per = slicesPerPiece(grid), plane = grid.plane();
    // Rounds up: 10 slices at 4 per piece make 3 pieces, the last with the 2 slices left over.
    const int64_t pieces = (grid.nz + per - 1) / per;
    parallelFor(threads, pieces, cancel, [&](long long k) {
        const int64_t z0 = k * per, n = std::min(per, grid.nz - z0);
        distkernel::nearestInSlices(labels + plane * z0, grid, n, sites, inPlane + plane * z0, 1);
    });
    // This stage does its own threading over the whole volume, so it gets the thread count and the
    // cancel flag directly.
    distkernel::acrossSlices(labels, grid, sites, inPlane, out, threads, &cancel);
    // The call above hands back no status, so the flag is read again here; otherwise a run stopped
    // halfway would pass for a finished one.
    if (cancel.load()) throw Cancelled();
}

// The float run on labels: distances (and the nearest labelled voxel's
// label into nearest, when not null).
template <typename Label>
void runEdt(const Label *labels, const distkernel::Grid &grid, Sign sign, bool squared, float *distances,
            Label *nearest, int threads, const std::atomic<bool> &cancel, bool labelRun) {
    const int64_t count = grid.count();
    int64_t labelled = 0;
    bool twoLabels = false;
    // One voxel that differs from the first is enough to prove two values. With no voxels
    // labels[0] is never read, and labelled stays 0.
    for (int64_t i = 0; i < count; ++i) {
        if (labels[i] != 0) ++labelled;
        if (labels[i] != labels[0]) twoLabels = true;
    }
    // Outside the object the nearest voxel of another label is the nearest
    // labelled one: one transform gives the distances and the nearest labels.
    const Sites sites = sign == Sign::Outside ? Sites::Labelled : Sites::OtherLabel;
    if (labelled == 0) throw py::value_error("mask has no voxel inside: there is no distance to measure");
    // At least one voxel is labelled by now, so a single value means the volume is all inside.
    // Sign::Outside accepts that, since labelled sites exist and its distances are 0.
    if (sites == Sites::OtherLabel && !twoLabels)
        throw py::value_error(labelRun ? "mask holds one label and no background: there is no distance to measure"
                                       : "mask has no voxel outside: there is no distance to measure");
    distkernel::Outputs<Label> out;
    out.distance = distances;
    out.sign = sign;
    out.value = squared ? distkernel::Value::Squared : distkernel::Value::Distance;
    if (nearest && sites == Sites::Labelled) out.nearestLabel = nearest;
    // The result array first serves as the int32 scratch of the in-plane stage, 4 bytes per voxel
    // like the floats that replace it, which saves a buffer of the volume's size.
    transformInPieces(labels, grid, sites, reinterpret_cast<int32_t *>(distances), out, threads, cancel);
    // For Signed and Inside the nearest site can be a background voxel, so the nearest labelled
    // one takes a second transform. That needs its own index buffer, because distances already
    // holds the finished result.
    if (nearest && sites != Sites::Labelled) {
        std::vector<int32_t> second(static_cast<std::size_t>(count));
        distkernel::Outputs<Label> labelsOut;
        labelsOut.nearestLabel = nearest;
        transformInPieces(labels, grid, Sites::Labelled, second.data(), labelsOut, threads, cancel);
    }
}

py::object edt(py::handle maskObject, py::handle spacingObject, py::handle signObject, bool squared, bool labels,
               bool returnNearest, py::handle locationsObject, py::handle threadsObject) {
    Volume v = takeVolume(maskObject, "mask");
    const std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    const Sign sign = takeSign(signObject);
    const int threads = takeThreads(threadsObject);
    distkernel::Grid grid = distkernel::uniformGrid(v.nx, v.ny, v.nz, spacing[0], spacing[1], spacing[2]);
    if (!locationsObject.is_none()) {
        // Replaces the even slice positions from uniformGrid, so this must come before checkGrid,
        // which then judges the locations given.
        grid.z = locationsObject.cast<std::vector<double>>();
        if (grid.z.size() != static_cast<std::size_t>(v.nz))
            throw py::value_error("slice_locations: " + std::to_string(grid.z.size()) + " locations for " +
                                  std::to_string(v.nz) + " slices");
    }
    try {
        distkernel::checkGrid(grid);
    } catch (const std::invalid_argument &e) {
        throw py::value_error(std::string("edt: ") + e.what());
    }
    const char kind = v.kind;
    // Labels are read in place by item size further down; a float array would have its bits taken
    // for integers there.
    if (labels && kind != 'b' && kind != 'u' && kind != 'i')
        throw py::type_error("mask: labels=True takes an integer array of labels, not " +
                             std::string(py::str(v.array.dtype())));

    py::array distances = newVolume(py::dtype::of<float>(), v.nx, v.ny, v.nz, &v);
    float *d = static_cast<float *>(distances.mutable_data());
    // The labels the kernel reads: the array itself when it holds labels or
    // is a bool mask, else 0 and 1 in a byte array.
    const bool direct = labels || kind == 'b';
    py::dtype labelType = direct ? (kind == 'b' ? py::dtype::of<uint8_t>() : v.array.dtype()) : py::dtype::of<uint8_t>();
    // Without return_nearest this is a single-voxel placeholder and n stays null, which is how
    // runEdt knows to skip the labels.
    py::array nearest = newVolume(labelType, returnNearest ? v.nx : 1, returnNearest ? v.ny : 1,
                                  returnNearest ? v.nz : 1, &v);
    void *n = returnNearest ? nearest.mutable_data() : nullptr;
    // The pointers, kind and item size are taken here while the GIL is held; the work below runs
    // on another thread without it.
    const void *data = v.array.data();
    const py::ssize_t item = v.array.itemsize();
    const bool isSigned = kind == 'i';
    runReleased([&](const std::atomic<bool> &cancel) {
        // Declared outside the branch because data may point into it until run has returned.
        std::vector<uint8_t> bytes;
        if (!direct) {
            bytes = maskVoxels(v, "mask");
            data = bytes.data();
        }
        // The argument's pointer type chooses Label, so one lambda serves each integer width. n
        // was allocated with an item of the same size.
        auto run = [&](auto *typed) {
            using Label = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
            runEdt<Label>(typed, grid, sign, squared, d, static_cast<Label *>(n), threads, cancel, labels);
        };
        // The test of direct has to come first: item is still the input's size, 4 for a float32
        // mask, while data points at single bytes. A signed mask without labels goes through
        // int8_t, where 0 and 1 read the same.
        if (!direct || item == 1) {
            if (isSigned) run(static_cast<const int8_t *>(data));
            else run(static_cast<const uint8_t *>(data));
        } else if (item == 2) {
            if (isSigned) run(static_cast<const int16_t *>(data));
            else run(static_cast<const uint16_t *>(data));
        } else if (item == 4) {
            if (isSigned) run(static_cast<const int32_t *>(data));
            else run(static_cast<const uint32_t *>(data));
        } else {
            if (isSigned) run(static_cast<const int64_t *>(data));
            else run(static_cast<const uint64_t *>(data));
        }
    });
    if (returnNearest) return py::make_tuple(distances, nearest);
    return std::move(distances);
}

}  // namespace

void defineEdt(py::module_ &m) {
    // signed arrives as a plain handle, so that both a bool and a word reach takeSign.
    m.def("edt", &edt, "mask"_a, "spacing"_a, "signed"_a = true, "squared"_a = false, "labels"_a = false,
          "return_nearest"_a = false, "slice_locations"_a = py::none(), "threads"_a = py::none(),
          R"(Exact Euclidean distance transform in mm, as `orvelan edt`'s float output (slabdist's float run).

mask: non-zero voxels are inside (any integer, bool or float array). With
labels=True the array holds labels (an integer array): distances are to the
nearest voxel of another label, 0 counting as the background. spacing: voxel
sizes in mm per array axis (or one number); slice_locations: the location of
every slice in mm, for uneven slices. Distances are measured between voxel
centres, each computed in double from the exact offsets to the nearest site
and rounded once to float32.

signed=True: the distance to the nearest voxel of the other class (another
label), negative inside; 'inside': that distance inside, 0 outside;
'outside' (or False): the distance to the nearest voxel inside, 0 inside.
squared=True gives squared distances (mm^2). return_nearest=True also
returns, for every voxel, the label of its nearest inside (labelled) voxel,
ties going to the first in scene order (lowest slice, row, column); a mask's
inside is 1 in it. Returns float32 (and the nearest labels) in the input's
layout. Memory above the input: the float32 result and, for a mask that is
not bool, one byte per voxel.)");
}

}  // namespace orvelan_py
