// danielsson.cpp - danielsson: distmap's ITK filter on an array.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>

#include "distmap_filter.h"
#include "functions.h"
#include "itkProcessObject.h"
#include "released.h"
#include "volumes.h"

namespace orvelan_py {

namespace {

// Stops the filter at its next progress report once cancel is set: the
// filter's own abort flag is not read by every filter, an exception from
// its progress event is.
class CancelObserver : public itk::Command {
public:
    using Self = CancelObserver;
    using Superclass = itk::Command;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    const std::atomic<bool> *cancel = nullptr;
    // Events other than progress, and progress while the flag is unset or false, return at once.
    // The exception leaves through the running filter and is turned into Cancelled by danielsson's
    // first catch.
    void Execute(itk::Object *caller, const itk::EventObject &event) override {
        (void)caller;
        if (!itk::ProgressEvent().CheckEvent(&event) || !cancel || !cancel->load()) return;
        throw itk::ProcessAborted(__FILE__, __LINE__);
    }
    // itk::Command declares this overload pure virtual, so it has to exist; events from a const
    // caller are ignored.
    void Execute(const itk::Object *, const itk::EventObject &) override {}
};

// Works in three stages: arguments are taken and the result arrays created, the lambda given to
// runReleased computes, and the Python results are put together afterwards. The lambda hands its
// results over only through d and nearest, and leaves by an exception when the mask is unsuitable,
// the filter fails or the run is cancelled.
py::object danielsson(py::handle maskObject, py::handle spacingObject, bool isSigned, bool returnVoronoi,
                      py::handle threadsObject) {
    Volume v = takeVolume(maskObject, "mask");
    const std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    takeThreads(threadsObject);
    // Only the Voronoi map needs whole-number labels, so a float mask is refused here just when
    // that map is asked for. A bool mask passes, and its map comes back as uint8.
    if (returnVoronoi && v.kind != 'b' && v.kind != 'u' && v.kind != 'i')
        throw py::type_error("mask: return_voronoi=True takes an integer array of labels, not " +
                             std::string(py::str(v.array.dtype())));
    py::array distance = newVolume(py::dtype::of<float>(), v.nx, v.ny, v.nz, &v);
    py::dtype labelType = v.kind == 'b' ? py::dtype::of<uint8_t>() : v.array.dtype();
    // Without a Voronoi map this is a single voxel that is never filled or returned.
    py::array voronoi = newVolume(labelType, returnVoronoi ? v.nx : 1, returnVoronoi ? v.ny : 1,
                                  returnVoronoi ? v.nz : 1, &v);
    // Taken before the run so that the lambda writes through a plain pointer and not through the
    // Python array.
    float *d = static_cast<float *>(distance.mutable_data());
    std::vector<uint16_t> nearest;
    runReleased([&](const std::atomic<bool> &cancel) {
        // The image as distmap's float run reads a scene: the mask of the
        // non-zero voxels and, for the Voronoi map, their values as labels.
        distmap::InputImageType::SizeType size;
        size[0] = v.nx;
        size[1] = v.ny;
        size[2] = v.nz;
        distmap::InputImageType::SpacingType s;
        for (int a = 0; a < 3; ++a) s[a] = singlePrecision(spacing[a]);
        distmap::InputImageType::Pointer mask = distmap::InputImageType::New();
        mask->SetRegions(distmap::InputImageType::RegionType(size));
        mask->SetSpacing(s);
        mask->Allocate();
        distmap::LabelImageType::Pointer labels = distmap::LabelImageType::New();
        labels->SetRegions(distmap::LabelImageType::RegionType(size));
        labels->SetSpacing(s);
        labels->Allocate();
        uint16_t *l = labels->GetBufferPointer();
        // For a Voronoi map the labels keep the mask's own values; otherwise they are just the
        // mask's bits, enough to tell features from background.
        if (returnVoronoi) {
            GreyVoxels values = greyVoxels(v, "mask");
            std::copy(values.voxels.begin(), values.voxels.end(), l);
        } else {
            std::vector<uint8_t> bits = maskVoxels(v, "mask");
            std::copy(bits.begin(), bits.end(), l);
        }
        unsigned char *m = mask->GetBufferPointer();
        // One pass derives the mask from the labels and notes which kinds of voxel occur: labels
        // 0, 7, 0 give a mask of 0, 1, 0 and set both flags.
        bool object = false, background = false;
        for (std::size_t i = 0; i < v.voxels(); ++i) {
            m[i] = l[i] != 0;
            (m[i] ? object : background) = true;
        }
        if (!object) throw py::value_error("mask has no voxel inside (every voxel is 0): no distance to measure");
        // A mask without background is refused only for the signed map; the unsigned one needs no
        // more than a feature voxel.
        if (isSigned && !background)
            throw py::value_error("mask has no voxel outside (no voxel is 0): no signed distance to measure");
        // The observer keeps a bare pointer to the flag, which is valid only while this lambda
        // runs.
        CancelObserver::Pointer observer = CancelObserver::New();
        observer->cancel = &cancel;
        distmap::FloatMaps maps;
        try {
            maps = distmap::computeFloatMaps(mask, labels, isSigned, returnVoronoi, observer);
        } catch (const itk::ProcessAborted &) {
            throw Cancelled();
        } catch (const itk::ExceptionObject &e) {
            // Once cancellation was asked for, any ITK failure counts as that and not as a bad
            // argument.
            if (cancel.load()) throw Cancelled();
            throw py::value_error(std::string("danielsson: ") + e.GetDescription());
        }
        // Rounded once from ITK's double distances, as the program stores them.
        const double *map = maps.distance->GetBufferPointer();
        for (std::size_t i = 0; i < v.voxels(); ++i) d[i] = static_cast<float>(map[i]);
        if (returnVoronoi) {
            const double *vor = maps.voronoi->GetBufferPointer();
            // The filter gives labels as doubles, which hold every integer up to 65535 exactly, so
            // the conversion to uint16_t loses nothing.
            nearest.assign(vor, vor + v.voxels());
        }
    });
    if (!returnVoronoi) return std::move(distance);
    // Brings the 16-bit labels into the array of the mask's dtype, once the run is over.
    storeVoxels(voronoi, nearest.data(), nearest.size());
    return py::make_tuple(distance, voronoi);
}

}  // namespace

void defineDanielsson(py::module_ &m) {
    // The keyword names bind by position, so their order must stay that of danielsson's
    // parameters; "signed" sets isSigned.
    m.def("danielsson", &danielsson, "mask"_a, "spacing"_a, "signed"_a = false, "return_voronoi"_a = false,
          "threads"_a = py::none(),
          R"(Danielsson distance map of a mask in mm, as `orvelan danielsson` (distmap's float run) computes it.

mask: non-zero voxels are the features. spacing: voxel sizes in mm per
array axis (taken in single precision, as a scene holds them). Returns
float32 distances in mm from every voxel to the nearest feature voxel,
with the outside of the array taken as background; signed=True gives ITK's
signed Danielsson map (negative inside). return_voronoi=True also returns
the Voronoi map: the value of the nearest feature voxel (labels of 0 to
65535, in the mask's integer dtype; uint8 for a bool mask). ITK's filter
runs on one thread; threads= is taken for symmetry and not used.)");
}

}  // namespace orvelan_py
