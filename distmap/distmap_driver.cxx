#include "distmap_driver.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <new>

#include "distmap_filter.h"
#include "distmap_options.h"
#include "itkDanielssonDistanceMapImageFilter.h"
#include "itkFilterProgress.h"
#include "itkIM0VolumeReader.h"
#include "itkIM0VolumeWriter.h"
#include "voutput.h"

namespace distmap {

DistanceMaps computeDistanceMaps(InputImageType *input, itk::Command *progress) {
    // The Voronoi map is a double image, like the distance map, so that the
    // writer takes both.
    using FilterType = itk::DanielssonDistanceMapImageFilter<InputImageType, MapImageType, MapImageType>;
    FilterType::Pointer filter = FilterType::New();
    filter->SetInput(input);
    filter->InputIsBinaryOn();
    filter->UseImageSpacingOn();
    filter->SquaredDistanceOff();
    if (progress) filter->AddObserver(itk::ProgressEvent(), progress);
    filter->Update();
    DistanceMaps maps;
    maps.distance = filter->GetDistanceMap();
    maps.voronoi = filter->GetVoronoiMap();
    return maps;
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

static int runDistmap(const DistmapOptions &options, long long start) {
    InputImageType::Pointer image = InputImageType::New();
    using ReaderType = itk::IM0VolumeReader<unsigned char, InputImageType>;
    ReaderType::Pointer reader = ReaderType::New();
    reader->SetFileName(options.inputFile);
    reader->SetImage(image);
    reader->Read();

    FilterProgress::Pointer progress = FilterProgress::New();
    DistanceMaps maps = computeDistanceMaps(image, progress);

    using WriterType = itk::IM0VolumeWriter<MapImageType>;
    WriterType::Pointer writer = WriterType::New();
    bool allWritten = writeMap(writer, options.distanceMapFile, maps.distance);
    if (options.writeVoronoiMap)
        allWritten = writeMap(writer, options.voronoiMapFile, maps.voronoi) && allWritten;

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
    }
    return 1;
}

}  // namespace distmap
