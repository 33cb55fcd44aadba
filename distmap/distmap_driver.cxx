#include "distmap_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "distmap_filter.h"
#include "distmap_options.h"
#include "float_file.h"
#include "itkDanielssonDistanceMapImageFilter.h"
#include "itkSignedDanielssonDistanceMapImageFilter.h"
#include "itkFilterProgress.h"
#include "itkIM0VolumeReader.h"
#include "itkIM0VolumeWriter.h"
#include "itkMultiThreaderBase.h"
#include "voutput.h"

namespace distmap {

namespace {

// A copy of `input` with one background voxel added on every side.
template <typename Image>
typename Image::Pointer paddedCopy(const Image *input) {
    const typename Image::SizeType size = input->GetBufferedRegion().GetSize();
    typename Image::SizeType paddedSize;
    for (unsigned k = 0; k < 3; ++k) paddedSize[k] = size[k] + 2;
    typename Image::Pointer padded = Image::New();
    padded->SetRegions(typename Image::RegionType(paddedSize));
    padded->SetSpacing(input->GetSpacing());
    padded->Allocate();
    padded->FillBuffer(0);
    const auto *from = input->GetBufferPointer();
    auto *to = padded->GetBufferPointer();
    for (size_t z = 0; z < size[2]; ++z)
        for (size_t y = 0; y < size[1]; ++y)
            std::copy(from + size[0] * (y + size[1] * z), from + size[0] * (y + 1 + size[1] * z),
                      to + 1 + paddedSize[0] * (y + 1 + paddedSize[1] * (z + 1)));
    return padded;
}

// The part of a padded map that lies over `input`, with the input's geometry.
template <typename Image>
MapImageType::Pointer croppedCopy(const MapImageType *padded, const Image *input) {
    const InputImageType::SizeType size = input->GetBufferedRegion().GetSize();
    const MapImageType::SizeType paddedSize = padded->GetBufferedRegion().GetSize();
    MapImageType::Pointer map = MapImageType::New();
    map->SetRegions(input->GetBufferedRegion());
    map->CopyInformation(input);
    map->Allocate();
    const double *from = padded->GetBufferPointer();
    double *to = map->GetBufferPointer();
    for (size_t z = 0; z < size[2]; ++z)
        for (size_t y = 0; y < size[1]; ++y) {
            const double *row = from + 1 + paddedSize[0] * (y + 1 + paddedSize[1] * (z + 1));
            std::copy(row, row + size[0], to + size[0] * (y + size[1] * z));
        }
    return map;
}

}  // namespace

DistanceMaps computeDistanceMaps(InputImageType *input, itk::Command *progress) {
    // ITK's Danielsson filter gives distances several times too large when a
    // feature voxel lies on the first row of the first slice of its image
    // (and in some other places on its faces). Given the scene inside a
    // border of background, where no feature touches a face, it is exact;
    // the border changes no distance.
    // The Voronoi map is a double image, like the distance map, so that the
    // writer takes both.
    using FilterType = itk::DanielssonDistanceMapImageFilter<InputImageType, MapImageType, MapImageType>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(paddedCopy<InputImageType>(input));
    filter->InputIsBinaryOn();
    filter->UseImageSpacingOn();
    filter->SquaredDistanceOff();
    if (progress) filter->AddObserver(itk::ProgressEvent(), progress);
    filter->Update();
    // The offsets to the nearest feature are not used; free them before the copies.
    filter->GetVectorDistanceMap()->Initialize();
    DistanceMaps maps;
    maps.distance = croppedCopy(filter->GetDistanceMap(), input);
    filter->GetDistanceMap()->Initialize();
    maps.voronoi = croppedCopy(filter->GetVoronoiMap(), input);
    return maps;
}

MapImageType::Pointer computeSignedDistanceMap(const InputImageType *mask, itk::Command *progress) {
    using FilterType = itk::SignedDanielssonDistanceMapImageFilter<InputImageType, MapImageType, MapImageType>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(mask);
    filter->UseImageSpacingOn();
    filter->SquaredDistanceOff();
    filter->InsideIsPositiveOff();
    if (progress) filter->AddObserver(itk::ProgressEvent(), progress);
    filter->Update();
    MapImageType::Pointer map = filter->GetDistanceMap();
    map->DisconnectPipeline();
    return map;
}

FloatMaps computeFloatMaps(const InputImageType *mask, const LabelImageType *labels, bool signedDistances,
                           bool voronoi, itk::Command *progress) {
    FloatMaps maps;
    // The unsigned map and the Voronoi map as computeDistanceMaps has them,
    // the labels' values carried into the Voronoi map.
    if (!signedDistances || voronoi) {
        using FilterType = itk::DanielssonDistanceMapImageFilter<LabelImageType, MapImageType, MapImageType>;
        FilterType::Pointer filter = FilterType::New();
        filter->SetInput(paddedCopy<LabelImageType>(labels));
        filter->InputIsBinaryOff();
        filter->UseImageSpacingOn();
        filter->SquaredDistanceOff();
        if (progress) filter->AddObserver(itk::ProgressEvent(), progress);
        filter->Update();
        filter->GetVectorDistanceMap()->Initialize();
        if (!signedDistances) maps.distance = croppedCopy(filter->GetDistanceMap(), labels);
        filter->GetDistanceMap()->Initialize();
        if (voronoi) maps.voronoi = croppedCopy(filter->GetVoronoiMap(), labels);
    }
    if (signedDistances) maps.distance = computeSignedDistanceMap(mask, progress);
    return maps;
}

static bool hasFeatureVoxel(const InputImageType *image) {
    const unsigned char *p = image->GetBufferPointer();
    const size_t n = image->GetBufferedRegion().GetNumberOfPixels();
    return std::any_of(p, p + n, [](unsigned char v) { return v != 0; });
}

static std::string tooLittleMemory(const int *size) {
    return "not enough memory for the distance maps of " + std::to_string(size[0]) + " x " +
           std::to_string(size[1]) + " x " + std::to_string(size[2]) + " voxels";
}

[[noreturn]] static void throwNoFeature(const std::string &file) {
    throw itk::ExceptionObject(__FILE__, __LINE__,
                               file + ": the scene has no feature voxel (every voxel is 0), so there is no distance "
                                      "to measure",
                               "distmap");
}

// Refuses a map larger than the free space of its file system, before the
// work; bytesPerVoxel is the least its values can take.
static void checkRoom(const std::string &file, const int *size, long long bytesPerVoxel) {
    const long long voxels = static_cast<long long>(size[0]) * static_cast<long long>(size[1]) *
                             static_cast<long long>(size[2]);
    char why[8192];
    if (VOutputCheckRoom(file.c_str(), bytesPerVoxel * voxels, why, sizeof why) != 0)
        throw itk::ExceptionObject(__FILE__, __LINE__, why, "distmap");
}

// Runs the filters; running out of memory becomes one line naming the file
// and its extents.
template <typename Compute>
static void computeOrExplain(const std::string &file, const int *size, const Compute &compute) {
    try {
        compute();
    } catch (const std::bad_alloc &) {
        throw itk::ExceptionObject(__FILE__, __LINE__, file + ": " + tooLittleMemory(size), "distmap");
    } catch (const itk::MemoryAllocationError &) {
        throw itk::ExceptionObject(__FILE__, __LINE__, file + ": " + tooLittleMemory(size), "distmap");
    }
}

static long long tickMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes one map; false when its file could not be created (already
// reported by the writer).
static bool writeMap(itk::IM0VolumeWriter<MapImageType> *writer, const std::string &fileName,
                     MapImageType *map) {
    writer->SetFileName(fileName);
    writer->SetInput(map);
    writer->Write();
    return !writer->GetLastWriteFailed();
}

// The maps written and not yet committed; abandoned when not committed.
class WrittenMaps {
public:
    WrittenMaps() = default;
    WrittenMaps(const WrittenMaps &) = delete;
    WrittenMaps &operator=(const WrittenMaps &) = delete;
    ~WrittenMaps() {
        for (VOutputFile *o : outputs_) VOutputAbandon(o);
    }
    void add(VOutputFile *output, const std::string &file) {
        if (!output) return;
        outputs_.push_back(output);
        files_.push_back(file);
    }
    // Throws naming the map that could not be put in place (none is then).
    void commit() {
        std::vector<VOutputFile *> outputs;
        outputs.swap(outputs_);
        int failed = -1;
        errno = 0;
        if (!outputs.empty() && VOutputCommitAll(outputs.data(), static_cast<int>(outputs.size()), &failed) != 0)
            throw itk::ExceptionObject(__FILE__, __LINE__,
                                       files_[failed < 0 ? 0 : failed] + ": the scene cannot be completed on close (" +
                                           std::strerror(errno) + ")",
                                       "distmap");
    }

private:
    std::vector<VOutputFile *> outputs_;
    std::vector<std::string> files_;
};

// When not one of the maps can be created (a read-only or missing output
// folder), the work would deliver nothing: each is reported as the writer
// reports it, before the work rather than after it. When one of them can
// be, the run goes on and the writer reports the other.
static bool someOutputCanBeCreated(const DistmapOptions &options) {
    std::vector<std::string> files = {options.distanceMapFile};
    if (options.writeVoronoiMap) files.push_back(options.voronoiMapFile);
    std::vector<int> errors;
    for (const std::string &file : files) {
        errors.push_back(itk::IM0OutputCreationError(file));
        if (errors.back() == 0) return true;
    }
    for (size_t i = 0; i < files.size(); ++i) itk::IM0ReportUncreatableOutput(files[i], errors[i]);
    return false;
}

// The float run: both maps as NIfTI-1 images, put in place together.
static int runFloatMaps(const DistmapOptions &options, long long start) {
    InputImageType::Pointer image = InputImageType::New();
    std::vector<uint16_t> values;
    using ReaderType = itk::IM0VolumeReader<unsigned char, InputImageType>;
    ReaderType::Pointer reader = ReaderType::New();
    reader->SetFileName(options.inputFile);
    reader->SetImage(image);
    reader->SetLabels(&values);
    reader->Read();
    // The mask from the whole values (the image holds their low bytes).
    unsigned char *mask = image->GetBufferPointer();
    bool object = false, background = false;
    for (size_t i = 0; i < values.size(); ++i) {
        mask[i] = values[i] != 0;
        (mask[i] ? object : background) = true;
    }
    if (!object) throwNoFeature(options.inputFile);
    if (options.signedDistances && !background)
        throw itk::ExceptionObject(__FILE__, __LINE__,
                                   options.inputFile + ": the scene has no background voxel (no voxel is 0), so "
                                                       "there is no signed distance to measure",
                                   "distmap");
    LabelImageType::Pointer labels = LabelImageType::New();
    labels->SetRegions(image->GetBufferedRegion());
    labels->SetSpacing(image->GetSpacing());
    labels->Allocate();
    std::copy(values.begin(), values.end(), labels->GetBufferPointer());
    uint16_t largestLabel = *std::max_element(values.begin(), values.end());
    // Float32 distances, 16-bit labels.
    checkRoom(options.distanceMapFile, reader->GetSize(), 4);
    if (options.writeVoronoiMap) checkRoom(options.voronoiMapFile, reader->GetSize(), 2);
    std::vector<uint16_t>().swap(values);

    FilterProgress::Pointer progress = FilterProgress::New();
    FloatMaps maps;
    computeOrExplain(options.inputFile, reader->GetSize(), [&] {
        maps = computeFloatMaps(image, labels, options.signedDistances, options.writeVoronoiMap, progress);
    });
    const size_t n = image->GetBufferedRegion().GetNumberOfPixels();
    floatfile::ImageShape shape;
    shape.nx = reader->GetSize()[0];
    shape.ny = reader->GetSize()[1];
    shape.nz = reader->GetSize()[2];
    shape.sx = image->GetSpacing()[0];
    shape.sy = image->GetSpacing()[1];
    shape.sz = image->GetSpacing()[2];
    // Rounded once from ITK's double distances.
    std::vector<float> distances(maps.distance->GetBufferPointer(), maps.distance->GetBufferPointer() + n);
    maps.distance = nullptr;
    const std::string text = "distmap " + options.inputFile;
    VOutputFile *staged[2] = {nullptr, nullptr};
    std::string why = floatfile::stageImage(options.distanceMapFile, shape, distances.data(), text, &staged[0]);
    if (why.empty() && options.writeVoronoiMap) {
        const double *v = maps.voronoi->GetBufferPointer();
        if (largestLabel <= 255) {
            std::vector<uint8_t> map(v, v + n);
            shape.type = floatfile::VoxelType::UInt8;
            why = floatfile::stageImage(options.voronoiMapFile, shape, map.data(), text, &staged[1]);
        } else {
            std::vector<uint16_t> map(v, v + n);
            shape.type = floatfile::VoxelType::UInt16;
            why = floatfile::stageImage(options.voronoiMapFile, shape, map.data(), text, &staged[1]);
        }
    }
    int failed = -1;
    std::vector<VOutputFile *> all;
    for (VOutputFile *f : staged)
        if (f) all.push_back(f);
    if (why.empty() && VOutputCommitAll(all.data(), static_cast<int>(all.size()), &failed) != 0)
        why = std::string(failed == 1 ? options.voronoiMapFile : options.distanceMapFile) +
              ": the image cannot be completed on close (" + std::strerror(errno) + ")";
    else if (!why.empty())
        for (VOutputFile *f : all) VOutputAbandon(f);
    if (!why.empty()) throw itk::ExceptionObject(__FILE__, __LINE__, why, "distmap");
    std::cout << "Total computation time: " << static_cast<double>(tickMilliseconds() - start) / 1000.0
              << std::endl;
    return 0;
}

static int runDistmap(const DistmapOptions &options, long long start) {
    if (!someOutputCanBeCreated(options)) return 1;
    if (options.floatRun) return runFloatMaps(options, start);
    InputImageType::Pointer image = InputImageType::New();
    using ReaderType = itk::IM0VolumeReader<unsigned char, InputImageType>;
    ReaderType::Pointer reader = ReaderType::New();
    reader->SetFileName(options.inputFile);
    reader->SetImage(image);
    reader->Read();
    if (!hasFeatureVoxel(image)) throwNoFeature(options.inputFile);
    // Each map takes 8 bits a voxel at least.
    checkRoom(options.distanceMapFile, reader->GetSize(), 1);
    if (options.writeVoronoiMap) checkRoom(options.voronoiMapFile, reader->GetSize(), 1);

    FilterProgress::Pointer progress = FilterProgress::New();
    DistanceMaps maps;
    computeOrExplain(options.inputFile, reader->GetSize(), [&] { maps = computeDistanceMaps(image, progress); });

    using WriterType = itk::IM0VolumeWriter<MapImageType>;
    WriterType::Pointer writer = WriterType::New();
    // Both maps lie where the input lies.
    float domain[12];
    writer->SetPlacement(reader->GetDomain(domain) ? domain : nullptr, reader->GetSliceLocations());
    // Both maps replace their earlier files in one step, or neither does.
    writer->SetCommitOnWrite(false);
    WrittenMaps written;
    bool allWritten = writeMap(writer, options.distanceMapFile, maps.distance);
    written.add(writer->TakeOutput(), options.distanceMapFile);
    if (options.writeVoronoiMap) {
        allWritten = writeMap(writer, options.voronoiMapFile, maps.voronoi) && allWritten;
        written.add(writer->TakeOutput(), options.voronoiMapFile);
    }
    written.commit();

    std::cout << "Total computation time: " << static_cast<double>(tickMilliseconds() - start) / 1000.0
              << std::endl;
    return allWritten ? 0 : 1;
}

int distmapMain(int argc, char **argv) {
    const long long start = tickMilliseconds();
    DistmapOptions options;
    if (!parseCommandLine(argc, argv, options)) {
        printUsage(std::cerr, argc > 0 ? argv[0] : nullptr);
        return 1;
    }
    // Outputs that would replace the input or each other are refused before
    // anything is read or written.
    const char *inputs[] = {options.inputFile.c_str()};
    const char *outputs[] = {options.distanceMapFile.c_str(),
                             options.writeVoronoiMap ? options.voronoiMapFile.c_str() : nullptr};
    char refusal[8192];
    if (VCheckOutputs(inputs, 1, outputs, 2, refusal, sizeof refusal) != 0) {
        std::cerr << "distmap: " << refusal << std::endl;
        return 1;
    }
    try {
        // The filter works on one thread: no worker threads are started (a
        // pool of them would only take memory, and fails to start under a
        // tight address-space limit).
        itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);
        itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
        return runDistmap(options, start);
    } catch (const itk::ExceptionObject &e) {
        std::cout << std::flush;
        std::cerr << "distmap: " << e.GetDescription() << std::endl;
    } catch (const std::bad_alloc &) {
        std::cout << std::flush;
        std::cerr << "distmap: not enough memory" << std::endl;
    } catch (const std::exception &e) {
        std::cout << std::flush;
        std::cerr << "distmap: " << e.what() << std::endl;
    } catch (...) {
        std::cout << std::flush;
        std::cerr << "distmap: stopped by an unexpected error" << std::endl;
    }
    return 1;
}

}  // namespace distmap
