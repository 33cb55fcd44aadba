/*
 * Runs three command-line programs: a converter, a header report and a maker of synthetic scenes.
 * Their entry points hand a body to guarded, whose result is the exit status and which turns an
 * escaping exception into a line on standard error and status 1. The converter parses its options,
 * refuses an output that clashes with an input, and then picks its route by the kind of the
 * output: scene, PNG or another image format. On the way to a scene, values travel as doubles
 * whatever the input was, and are brought to a depth only at the end. Notes and closing summaries
 * go to standard output.
 */
#include "programs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "convert_kernels.h"
#include "convert_options.h"
#include "header_text.h"
#include "im0_scene.h"
#include "itk_images.h"
#include "itkMacro.h"
#include "itkMultiThreaderBase.h"
#include "itkObject.h"
#include "phantom.h"
#include "preview.h"
#include "voutput.h"
#include "vscene.h"

namespace im0 {

namespace {

// The program's own name is dropped, so argc must be at least 1.
std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv + 1, argv + argc); }

// Six significant digits, for messages and descriptions and not for further calculation: 0.5 stays
// 0.5, but 1234567 becomes 1.23457e+06.
std::string num(double v) {
    char t[48];
    std::snprintf(t, sizeof t, "%g", v);
    return t;
}

// The one catch boundary of each program: every failure becomes one line.
template <typename Body>
int guarded(const char *program, Body body) {
    // The order of the handlers matters: ITK's exceptions and std::bad_alloc derive from
    // std::exception, so a handler for that placed above theirs would take them first and their
    // own wording would be lost.
    try {
        // Reading and writing images needs few threads. ITK's default pool of
        // one per core takes memory for each, and under a tight address-space
        // limit the pool cannot start at all; these threads start per filter,
        // and a failure to start them is an exception like any other.
        itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);
        itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
        return body();
    } catch (const ConvertError &e) {
        std::cerr << program << ": " << e.what() << std::endl;
    } catch (const itk::ExceptionObject &e) {
        // The description alone, without the source file and line that what() adds. It may span
        // several lines, so its line breaks become spaces to keep the report on one.
        std::string d = e.GetDescription();
        for (char &c : d)
            if (c == '\n') c = ' ';
        std::cerr << program << ": " << d << std::endl;
    } catch (const std::bad_alloc &) {
        std::cerr << program << ": not enough memory" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << program << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << program << ": stopped by an unexpected error" << std::endl;
    }
    return 1;
}

std::string sceneSummary(const SceneVolume &s) {
    const Geometry &g = s.geometry;
    // A scene without voxels is reported as 0 to 0. Otherwise the first voxel sets both ends, so a
    // scene whose smallest value is 40 is not said to start at 0.
    uint16_t lo = 0, hi = 0;
    for (size_t i = 0; i < s.voxels.size(); ++i) {
        if (i == 0 || s.voxels[i] < lo) lo = s.voxels[i];
        if (i == 0 || s.voxels[i] > hi) hi = s.voxels[i];
    }
    ExportGeometry e = exportGeometry(g);
    return std::to_string(g.nx) + " x " + std::to_string(g.ny) + " x " + std::to_string(g.nz) + " voxels of " +
           num(g.spacingX) + " x " + num(g.spacingY) + " x " + num(e.spacingZ) + ", " + std::to_string(s.bits) +
           (s.bits == 1 ? " bit" : " bits") + ", values " + std::to_string(lo) + " to " + std::to_string(hi);
}

void note(const std::string &text) { std::cout << "im0convert: note: " << text << "\n"; }

// Trailing slashes go first, so the directory "scans/head/" gives "head" and not an empty name. A
// path of nothing but slashes gives an empty string.
std::string baseName(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Values and geometry of the input, from a scene or through ITK.
struct Source {
    Geometry geometry;
    std::vector<double> values;
    int sceneBits = 0;          // the input's depth when it is a scene
    std::string summary;
};

// Brings both kinds of input to one form, so that convertToScene needs no case for either. The
// choices matter only to images read through ITK; a scene ignores them.
Source readSource(const std::string &path, const ReadChoices &choices) {
    Source src;
    if (kindOfInput(path) == PathKind::Scene) {
        SceneRead r = readSceneFile(path);
        src.geometry = r.volume.geometry;
        // Widening 16-bit voxels to double is exact, so a scene converted to a scene loses nothing
        // at this step.
        src.values.assign(r.volume.voxels.begin(), r.volume.voxels.end());
        src.sceneBits = r.volume.bits;
        src.summary = "IM0 scene, " + std::to_string(r.volume.bits) + " bits";
        return src;
    }
    ImageRead r = readImage(path, kindOfInput(path), choices);
    for (const std::string &n : r.notes) note(n);
    if (r.reversed)
        note("the image's third axis runs downward; its slices were taken in reverse order so that the slice "
             "locations increase");
    src.geometry = r.geometry;
    // Swapping takes over the buffer instead of copying it, which would hold the values of a large
    // image twice; r is not used for its values afterwards.
    src.values.swap(r.values);
    src.summary = r.summary;
    return src;
}

// The first rule that applies decides the voxels: threshold, then label, then anything other than
// 0, and these three give a binary scene. Only when none applies are the values kept as grey
// levels at some depth. The rule's text ends up in the scene's description, so the file tells how
// its values came about.
int convertToScene(const ConvertOptions &o) {
    ReadChoices choices;
    choices.useQform = o.useQform;
    choices.series = o.series;
    Source src = readSource(o.input, choices);
    SceneVolume scene;
    scene.geometry = src.geometry;
    const size_t n = src.values.size();
    std::string rule;
    if (o.useThreshold) {
        thresholdToBinary(src.values.data(), n, o.threshold, scene.voxels);
        rule = "voxels of value " + num(o.threshold) + " or more set";
        scene.bits = 1;
    } else if (o.useLabel) {
        labelToBinary(src.values.data(), n, o.label, scene.voxels);
        rule = "voxels of label " + num(o.label) + " set";
        scene.bits = 1;
    } else if (o.bits == 1 || (o.bits == 0 && src.sceneBits == 1)) {
        // Reached when one bit is asked for, or when no depth is asked for and the input is itself
        // a binary scene, which therefore stays binary.
        nonZeroToBinary(src.values.data(), n, scene.voxels);
        rule = "voxels other than 0 set";
        scene.bits = 1;
    } else {
        ValueRange range = scanRange(src.values.data(), n);
        // A requested depth comes first, then the depth of an input scene, and only then one
        // chosen from the values. So a 16-bit scene whose values end at 200 stays at 16 bits
        // unless another depth is asked for.
        scene.bits = o.bits ? o.bits : (src.sceneBits > 1 ? src.sceneBits : chooseBits(range));
        DepthReport r = toDepth(src.values.data(), n, scene.bits, o.rule, scene.voxels);
        const std::string top = std::to_string(depthTop(scene.bits));
        if (r.rescaled) {
            rule = "values " + num(range.smallest) + " to " + num(range.largest) + " rescaled to 0 to " + top;
            note(rule);
        }
        if (r.clampedLow) note(std::to_string(r.clampedLow) + " values below 0 were set to 0");
        if (r.clampedHigh) note(std::to_string(r.clampedHigh) + " values above " + top + " were set to " + top);
        // Clamping changes values for good, so it is recorded in the description as well as noted.
        // Rounding and NaN replacement below are only noted.
        if (r.clampedLow || r.clampedHigh) rule = "values clamped to 0 to " + top;
        if (r.rounded) note("values that are not whole numbers were rounded to the nearest one");
        if (r.notANumber) note(std::to_string(r.notANumber) + " voxels without a value (NaN) were set to 0");
    }
    std::string description = "im0convert from " + baseName(o.input) + " (" + src.summary + ")";
    if (!rule.empty()) description += "; " + rule;
    writeSceneFile(o.output, scene, description, o.input);
    std::cout << "im0convert: wrote " << o.output << ": " << sceneSummary(scene) << "\n";
    return 0;
}

// The values of an image that is not a scene as a scene for a preview or a
// DICOM series: as they are when every one is a whole number in 0..65535,
// else mapped linearly onto 0..65535 (said in a note), the value of stored
// v being then v * slope + inter.
SceneVolume sceneOfImage(const ImageRead &r, bool rescaleAllowed, double *slope = nullptr, double *inter = nullptr) {
    SceneVolume scene;
    scene.geometry = r.geometry;
    const ValueRange range = scanRange(r.values.data(), r.values.size());
    // All three conditions are needed for the values to be stored unchanged in 16 unsigned bits; a
    // single negative, fractional or larger value sends the whole image to the linear mapping or,
    // where that is not allowed, to the error.
    const bool fits = range.smallest >= 0.0 && range.largest <= 65535.0 && !range.fractional;
    if (!fits && !rescaleAllowed)
        throw ConvertError("values " + num(range.smallest) + " to " + num(range.largest) +
                           " are not whole numbers in 0 to 65535, which a DICOM series of this converter holds; "
                           "convert to a scene with --clamp or --rescale first");
    scene.bits = fits ? chooseBits(range) : 16;
    toDepth(r.values.data(), r.values.size(), scene.bits, fits ? RangeRule::Fail : RangeRule::Rescale, scene.voxels);
    if (!fits) note("values " + num(range.smallest) + " to " + num(range.largest) + " drawn as 0 to 65535");
    // Written only when the values were mapped, so a caller must set 1 and 0 beforehand. For
    // values from -1000 to 3000 the slope is 4000 / 65535, about 0.061, and inter is -1000: stored
    // 0 means -1000 and stored 65535 means 3000. An image with one value that does not fit gets
    // slope 0, and inter alone carries the value.
    if (!fits && slope && inter) {
        *slope = (range.largest - range.smallest) / 65535.0;
        *inter = range.smallest;
    }
    return scene;
}

// An image that is not a scene written in another format directly: the same
// voxels, placement and voxel type (slices in increasing location order).
int convertImageToImage(const ConvertOptions &o, PathKind kind) {
    if (!o.like.empty()) throw ConvertError("--like places an image made from a scene; " + o.input + " has its own placement");
    ReadChoices choices;
    choices.useQform = o.useQform;
    choices.series = o.series;
    ImageRead r = readImage(o.input, kindOfInput(o.input), choices);
    for (const std::string &n : r.notes) note(n);
    // Written in the file's own slice order.
    if (r.reversed) restoreSliceOrder(r.geometry, r.values);
    const std::string description = "from " + baseName(o.input);
    const Geometry &g = r.geometry;
    std::string type;
    // Only a DICOM series goes through 16-bit scene voxels, and it refuses values that would need
    // mapping. The other formats get the doubles together with the input's component type.
    if (kind == PathKind::DicomSeries) {
        SceneVolume scene = sceneOfImage(r, false);
        for (const std::string &n : writeImage(o.output, kind, scene, description, o.replace)) note(n);
        type = std::to_string(scene.bits) + " bits";
    } else {
        type = writeValues(o.output, kind, g, r.values, r.componentType, description);
    }
    std::cout << "im0convert: wrote " << o.output << ": " << g.nx << " x " << g.ny << " x " << g.nz << ", " << type
              << "\n";
    return 0;
}

// Input that is not a scene takes its own route, which keeps its voxel type. For a scene, the
// placement must be settled before writing, because the writer and the closing summary both use
// the geometry as changed here.
int convertToImage(const ConvertOptions &o, PathKind kind) {
    if (kindOfInput(o.input) != PathKind::Scene) return convertImageToImage(o, kind);
    SceneRead r = readSceneFile(o.input);
    if (!o.like.empty()) {
        SceneRead like = readSceneFile(o.like);
        if (!takePlacement(r.volume.geometry, like.volume.geometry)) {
            note("the extents differ from " + o.like + "'s; only its origin and axes were taken");
        }
    }
    std::string description = r.description.empty() ? "from " + baseName(o.input) : r.description;
    // An 8-bit distance scene scaled by 255/M: a NIfTI records M/255 as its
    // scl_slope, which readers apply.
    const double slope = distanceScaleOf(r.description);
    for (const std::string &n : writeImage(o.output, kind, r.volume, description, o.replace, slope)) note(n);
    // A slope of exactly 1 leaves the values as stored, so there is nothing to tell. With M = 51
    // the factor is 51/255 = 0.2, and a stored 255 stands for a distance of 51.
    if (slope != 1.0) {
        char factor[40];
        std::snprintf(factor, sizeof factor, "%g", slope);
        const std::string &out = o.output;
        // The length is tested before the comparison because the subtraction is unsigned and would
        // wrap around for a shorter name. The match is case-sensitive.
        const bool nifti = (out.size() > 4 && out.compare(out.size() - 4, 4, ".nii") == 0) ||
                           (out.size() > 7 && out.compare(out.size() - 7, 7, ".nii.gz") == 0);
        note(nifti ? "the scene's distances were scaled by 255/M; the image's scl_slope " + std::string(factor) +
                         " gives them back"
                   : "the scene's distances were scaled by 255/M; multiply its values by " + std::string(factor) +
                         " for them");
    }
    if (!r.hasDomain && o.like.empty())
        note(o.input + " gives no placement in space (no usable domain in its header); the image has its first "
                       "voxel at the origin and the axes of the coordinate system (--like SCENE places it as "
                       "another scene)");
    std::cout << "im0convert: wrote " << o.output << ": " << sceneSummary(r.volume) << "\n";
    return 0;
}

// Both kinds of input become stored 16-bit voxels plus a slope and inter that lead back to the
// image's units. Whatever is shown to the user as a value has to pass through that pair, while the
// drawing itself works on stored values.
int drawPreview(const ConvertOptions &o) {
    SceneRead r;
    PreviewStyle style;
    if (kindOfInput(o.input) == PathKind::Scene) {
        r = readSceneFile(o.input);
        // An 8-bit distance scene scaled by 255/M shows the distances.
        style.slope = distanceScaleOf(r.description);
    } else {
        ReadChoices choices;
        choices.useQform = o.useQform;
        choices.series = o.series;
        r.volume = sceneOfImage(readImage(o.input, kindOfInput(o.input), choices), true, &style.slope, &style.inter);
    }
    style.colours = o.labels ? Colours::Labels : o.heat ? Colours::Heat : Colours::Grey;
    style.units = o.units;
    // A slope of 0 comes from an image with a single value that had to be mapped. It cannot be
    // divided by, and such an image is drawn as constant anyway, so the window is then ignored.
    if (o.windowGiven && style.slope > 0.0) {
        // The window's ends as stored values, within the stored range.
        auto stored = [&](double v) {
            // Turns v * slope + inter around: with slope 0.2 and inter 0, a window of 10 to 40
            // becomes stored 50 to 200. Clamping comes before the cast, as converting an
            // out-of-range double to uint16_t is undefined.
            const double s = std::round((v - style.inter) / style.slope);
            return static_cast<uint16_t>(std::min(std::max(s, 0.0), 65535.0));
        };
        style.fixedWindow = true;
        style.windowLow = stored(o.windowLow);
        style.windowHigh = stored(o.windowHigh);
        // Rounding or clamping can make both ends equal: with slope 1 and inter 0, a window of -20
        // to -10 becomes 0 to 0. The renderer would quietly choose a window from the values
        // instead, so it is reported here.
        if (!(style.windowHigh > style.windowLow))
            throw ConvertError("--window " + num(o.windowLow) + "," + num(o.windowHigh) +
                               ": the window holds none of the image's levels");
    }
    SceneRead overlay;
    if (!o.overlay.empty()) overlay = readSceneFile(o.overlay);
    const TileLayout layout = tileLayout(r.volume.geometry);
    // The count runs along the layout's through axis, which need not be the third one. Without a
    // choice 12 slices are drawn, or all if there are no more than 12; 4 out of 40 would be 5, 15,
    // 25 and 35.
    std::vector<int> slices = o.slices.empty() ? evenSlices(layout.slices, o.montage ? o.montage : 12) : o.slices;
    Picture pic = renderPreview(r.volume, o.overlay.empty() ? nullptr : &overlay.volume, slices, style);
    writePng(o.output, pic);
    if (pic.constant)
        note("every voxel of " + o.input + " is " + num(pic.constantValue * style.slope + style.inter) +
             "; the preview shows a constant image (mid-grey, and says so above the tiles)");
    std::cout << "im0convert: wrote " << o.output << ": " << pic.width << " x " << pic.height << " pixels, "
              << slices.size() << (slices.size() == 1 ? " slice" : " slices") << "\n";
    return 0;
}

// The smallest and largest voxel value of a scene's data.
void valueRange(const SceneVolume &s, uint16_t &lo, uint16_t &hi) {
    lo = hi = 0;
    for (size_t i = 0; i < s.voxels.size(); ++i) {
        if (i == 0 || s.voxels[i] < lo) lo = s.voxels[i];
        if (i == 0 || s.voxels[i] > hi) hi = s.voxels[i];
    }
}

// Lets the unique_ptr in describeFile close the file on every way out, exceptions included.
struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp) std::fclose(fp);
    }
};

// The report is gathered in a string and printed at the end, so a file that fails with an
// exception leaves no half report on standard output.
void describeFile(const std::string &path) {
    std::unique_ptr<FILE, FileCloser> fp(VOpenRead(path.c_str()));
    if (!fp) throw ConvertError(path + ": cannot open: " + std::strerror(errno));
    VHeader vh;
    // Zeroed before the read, so that a valid flag or pointer that is never filled in tests as
    // absent below.
    std::memset(&vh, 0, sizeof vh);
    VHeaderGuard guard{vh};
    char group[8] = "", element[8] = "";
    int status = VReadHeader(fp.get(), &vh, group, element);
    if (!VHeaderResultWhole(status))
        throw ConvertError(headerProblem(path, status, group, element));
    std::ostringstream out;
    out << path << ":\n";
    out << "  header status: " << status << ", " << statusMeaning(status);
    if (group[0]) out << "; first missing item (" << group << "," << element << ")";
    out << "\n  items:\n" << describeItems(vh);
    int headerLength = 0;
    // Stays -1 when the header length or the end of the file cannot be found; the data line then
    // says so instead of giving a false size.
    long fileSize = -1;
    if (VGetHeaderLength(fp.get(), &headerLength) == V_OK && std::fseek(fp.get(), 0, SEEK_END) == 0)
        fileSize = std::ftell(fp.get());
    const VSceneSection &s = vh.scn;
    // Guards the reads of the extents below: num_of_subscenes is a pointer and must be there
    // before its first element is used.
    bool geometry = s.dimension_valid && s.dimension == 3 && s.xysize_valid && s.num_of_subscenes_valid &&
                    s.num_of_subscenes && s.num_of_bits_valid;
    bool complete = false;
    if (fileSize < 0) {
        out << "  data: the header length cannot be found\n";
    } else if (!geometry) {
        out << "  data: " << (fileSize - headerLength) << " bytes after a header of " << headerLength
            << " bytes; the header gives no 3-D extents and depth to compare them with\n";
    } else {
        int nx = s.xysize[0], ny = s.xysize[1], nz = s.num_of_subscenes[0], bits = s.num_of_bits;
        long long held = fileSize - headerLength;
        out << "  data: " << nx << " x " << ny << " x " << nz << " voxels of " << bits << (bits == 1 ? " bit" : " bits");
        if (nx > 0 && ny > 0 && nz > 0 && (bits == 1 || bits == 8 || bits == 16)) {
            // Widened before the multiplication by nz, so that a scene of more than 2 GB does not
            // overflow an int.
            long long expected = static_cast<long long>(sliceBytes(nx, ny, bits)) * nz;
            out << " = " << expected << " bytes; the file holds " << held << " after a header of " << headerLength
                << " bytes (";
            if (held == expected) out << "complete";
            else if (held < expected) out << "short by " << (expected - held) << " bytes";
            else out << (held - expected) << " bytes more than the voxels need";
            out << ")\n";
            // Surplus bytes do not stand in the way of reading the voxels; only a shortage does.
            complete = held >= expected;
        } else {
            out << "; the file holds " << held << " bytes after a header of " << headerLength << " bytes\n";
        }
    }
    // The scene is read again from its path, this time with its voxels. A failure becomes a line
    // of the report, so the header details already gathered are still printed.
    if (complete && status != 104) {
        try {
            SceneRead r = readSceneFile(path);
            uint16_t lo, hi;
            valueRange(r.volume, lo, hi);
            out << "  values: " << lo << " to " << hi << "\n";
        } catch (const ConvertError &e) {
            out << "  values: not read (" << e.what() << ")\n";
        }
    }
    std::cout << out.str();
}

}  // namespace

int runConvert(int argc, char **argv) {
    return guarded("im0convert", [&] {
        ConvertOptions o = parseConvertOptions(arguments(argc, argv));
        // Help comes before the path checks, since a call for help need not name any files.
        if (o.help) {
            std::cout << convertUsage();
            return 0;
        }
        // ITK's own warnings would break the one-line reports; every problem
        // that matters reaches the user as an exception.
        itk::Object::GlobalWarningDisplayOff();
        // An output that would replace an input is refused before anything is
        // read or written.
        auto given = [](const std::string &p) { return p.empty() ? nullptr : p.c_str(); };
        // An option left out is passed as a null pointer and not as an empty path. The pointers
        // belong to strings in o, which must stay unchanged while they are in use.
        const char *inputs[] = {given(o.input), given(o.like), given(o.overlay)};
        const char *outputs[] = {given(o.output)};
        char refusal[8192];
        if (VCheckOutputs(inputs, 3, outputs, 1, refusal, sizeof refusal) != 0) throw ConvertError(refusal);
        PathKind out = kindOfOutput(o.output);
        if (out == PathKind::Scene) return convertToScene(o);
        if (out == PathKind::Png) return drawPreview(o);
        return convertToImage(o, out);
    });
}

int runInfo(int argc, char **argv) {
    return guarded("im0info", [&] {
        InfoOptions o = parseInfoOptions(arguments(argc, argv));
        if (o.help) {
            std::cout << infoUsage();
            return 0;
        }
        int status = 0;
        for (const std::string &path : o.files) {
            // A ConvertError ends only the file at hand: the remaining ones are still handled and
            // the exit status becomes 1. Other exceptions leave the loop and end the run in
            // guarded.
            try {
                if (o.rangeOnly) {
                    SceneRead r = readSceneFile(path);
                    uint16_t lo, hi;
                    valueRange(r.volume, lo, hi);
                    // With a single file the output is just the two numbers, which a script can
                    // read without cutting off a name.
                    if (o.files.size() > 1) std::cout << path << ": ";
                    std::cout << lo << " " << hi << "\n";
                } else {
                    describeFile(path);
                }
            } catch (const ConvertError &e) {
                // Standard output is flushed first, so that the error appears after the reports of
                // earlier files when both streams go to the same place.
                std::cout.flush();
                std::cerr << "im0info: " << e.what() << std::endl;
                status = 1;
            }
        }
        return status;
    });
}

int runPhantom(int argc, char **argv) {
    return guarded("im0phantom", [&] {
        PhantomOptions o = parsePhantomOptions(arguments(argc, argv));
        if (o.help) {
            std::cout << phantomUsage();
            return 0;
        }
        SceneVolume scene = makePhantom(o);
        // The description must name the values actually stored: at 16 bits grey matter is 85 * 8 =
        // 680 and white matter 120 * 8 = 960, and the noise deviation grows by the same factor.
        const int k = o.bits == 16 ? 8 : 1;
        std::string description = "im0phantom seed " + std::to_string(o.seed) + ": synthetic brain, background 0";
        if (o.classes == 3) description += ", fluid " + std::to_string(kPhantomFluid * k);
        description += ", grey matter " + std::to_string(kPhantomGrey * k) + ", white matter " +
                       std::to_string(kPhantomWhite * k) + ", noise deviation " + num(o.noise * k);
        writeSceneFile(o.output, scene, description, "");
        std::cout << "im0phantom: wrote " << o.output << ": " << sceneSummary(scene) << "\n";
        return 0;
    });
}

}  // namespace im0
