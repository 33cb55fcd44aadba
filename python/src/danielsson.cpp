// danielsson.cpp - danielsson: distmap's ITK filter on an array.
#include <pybind11/numpy.h>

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
    void Execute(itk::Object *caller, const itk::EventObject &event) override {
        (void)caller;
        if (!itk::ProgressEvent().CheckEvent(&event) || !cancel || !cancel->load()) return;
        throw itk::ProcessAborted(__FILE__, __LINE__);
    }
    void Execute(const itk::Object *, const itk::EventObject &) override {}
};

py::object danielsson(py::handle maskObject, py::handle spacingObject, bool isSigned, bool returnVoronoi,
                      py::handle threadsObject) {
    Volume v = takeVolume(maskObject, "mask");
    const std::array<double, 3> spacing = takeSpacing(spacingObject, v, "spacing");
    takeThreads(threadsObject);
    if (isSigned && returnVoronoi) throw py::value_error("return_voronoi is given for the unsigned map only");
    py::array distance = newVolume(py::dtype::of<double>(), v.nx, v.ny, v.nz, &v);
    py::array voronoi = newVolume(py::dtype::of<int64_t>(), returnVoronoi ? v.nx : 1, returnVoronoi ? v.ny : 1,
                                  returnVoronoi ? v.nz : 1, &v);
    double *d = static_cast<double *>(distance.mutable_data());
    int64_t *labels = static_cast<int64_t *>(voronoi.mutable_data());
    runReleased([&](const std::atomic<bool> &cancel) {
        std::vector<uint8_t> mask = maskVoxels(v, "mask");
        bool any = false;
        for (uint8_t b : mask) any = any || b;
        if (!any) throw py::value_error("mask has no voxel inside (every voxel is 0): no distance to measure");
        distmap::InputImageType::Pointer image = distmap::InputImageType::New();
        distmap::InputImageType::SizeType size;
        size[0] = v.nx;
        size[1] = v.ny;
        size[2] = v.nz;
        image->SetRegions(distmap::InputImageType::RegionType(size));
        // The voxel sizes as the program reads them from a scene: floats.
        distmap::InputImageType::SpacingType s;
        for (int a = 0; a < 3; ++a) s[a] = static_cast<double>(static_cast<float>(spacing[a]));
        image->SetSpacing(s);
        image->Allocate();
        std::memcpy(image->GetBufferPointer(), mask.data(), mask.size());
        std::vector<uint8_t>().swap(mask);
        CancelObserver::Pointer observer = CancelObserver::New();
        observer->cancel = &cancel;
        try {
            if (isSigned) {
                distmap::MapImageType::Pointer map = distmap::computeSignedDistanceMap(image, observer);
                std::memcpy(d, map->GetBufferPointer(), sizeof(double) * v.voxels());
            } else {
                distmap::DistanceMaps maps = distmap::computeDistanceMaps(image, observer);
                std::memcpy(d, maps.distance->GetBufferPointer(), sizeof(double) * v.voxels());
                if (returnVoronoi) {
                    const double *l = maps.voronoi->GetBufferPointer();
                    for (std::size_t i = 0; i < v.voxels(); ++i) labels[i] = static_cast<int64_t>(l[i]);
                }
            }
        } catch (const itk::ProcessAborted &) {
            throw Cancelled();
        } catch (const itk::ExceptionObject &e) {
            if (cancel.load()) throw Cancelled();
            throw py::value_error(std::string("danielsson: ") + e.GetDescription());
        }
    });
    if (returnVoronoi) return py::make_tuple(distance, voronoi);
    return std::move(distance);
}

}  // namespace

void defineDanielsson(py::module_ &m) {
    m.def("danielsson", &danielsson, "mask"_a, "spacing"_a, "signed"_a = false, "return_voronoi"_a = false,
          "threads"_a = py::none(),
          R"(Danielsson distance map of a mask in mm, as `orvelan danielsson` (distmap) computes it.

mask: non-zero voxels are the features. spacing: voxel sizes in mm per
array axis. Returns float64 distances in mm from every voxel to the nearest
feature voxel (the values distmap truncates to whole numbers in its file),
with the outside of the array taken as background. signed=True gives the
signed map (negative inside, measured to the boundary). return_voronoi=True
also returns the Voronoi map (int64): the label of the nearest feature
voxel, feature voxels being labelled 1, 2, ... in scene order (x fastest)
counted as in the program, whose file keeps the label's low 16 bits. ITK's
filter runs on one thread; threads= is taken for symmetry and not used.)");
}

}  // namespace orvelan_py
