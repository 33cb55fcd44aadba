/*
 * Turns a subcommand's command line into a run of one suite program and delivers its result. A
 * define function binds options to Settings; the matching run function checks them, sets up a Job,
 * prepares the input as a scene, runs the program on files in the job's work directory, then
 * delivers, describes and finishes. Checks of the options come before the input is read, and
 * whatever needs the input's voxels comes before releaseVoxels. convert and info take another
 * path: they call the converter's functions inside this process, without a Job. The table at the
 * end joins names, help and functions.
 */
#include "subcommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "convert_options.h"
#include "im0_scene.h"
#include "itk_images.h"
#include "placement.h"
#include "program_lines.h"
#include "provenance.h"
#include "programs.h"

namespace orvelan {

using im0::ConvertError;
using im0::PathKind;

namespace {

void maskOption(CLI::App &app, Settings &s, const char *several) {
    app.add_option("--label", s.labelList,
                   std::string("L or L1,L2,...: the voxels of this label of an atlas as the mask (default: non-zero); ") +
                       several);
}

void rangeOptions(CLI::App &app, Settings &s) {
    CLI::Option *c = app.add_flag("--clamp", s.clamp, "values below 0 or above 65535 set to the nearer end");
    app.add_flag("--rescale", s.rescale, "values mapped linearly onto 0 to 65535")->excludes(c);
}

// With neither flag the rule is Fail: altering values to fit the range is something the user must
// ask for.
im0::RangeRule rangeRule(const Settings &s) {
    return s.clamp ? im0::RangeRule::Clamp : s.rescale ? im0::RangeRule::Rescale : im0::RangeRule::Fail;
}

// The labels of a list given to --label, each a whole number from 1 to 65535.
std::vector<uint16_t> labelsOf(const std::string &list) {
    std::vector<uint16_t> labels;
    std::stringstream words(list);
    for (std::string w; std::getline(words, w, ',');) {
        char *end = nullptr;
        const long v = std::strtol(w.c_str(), &end, 10);
        // An empty word, as in "3,,7", needs its own test because strtol leaves end at the
        // terminating zero for it too. A number too large for long comes back as the type's
        // largest value and fails the upper limit. 0 is refused as it stands for background.
        if (w.empty() || *end != '\0' || v < 1 || v > 65535)
            throw ConvertError("--label " + list + ": give labels as whole numbers from 1 to 65535, L1,L2,...");
        labels.push_back(static_cast<uint16_t>(v));
    }
    if (labels.empty()) throw ConvertError("--label: give at least one label");
    return labels;
}

// --label as given: one label, any number, into s.label (s.useLabel stays
// set); several, returned, with s.useLabel cleared.
std::vector<uint16_t> chooseLabels(Settings &s) {
    if (!s.useLabel) return {};
    // The comma decides: "--label 7" ends up in s.label and returns an empty list, "--label 3,7"
    // returns {3, 7}. An empty list therefore tells callers that there is no list to work through,
    // not that --label was absent.
    if (s.labelList.find(',') == std::string::npos) {
        char *end = nullptr;
        s.label = std::strtod(s.labelList.c_str(), &end);
        if (s.labelList.empty() || *end != '\0') throw ConvertError("--label " + s.labelList + ": not a number");
        return {};
    }
    // Cleared so that prepareInput does not pick out a single label; the callers then read the
    // image as labels and leave the choosing to keepChosenLabels.
    s.useLabel = false;
    return labelsOf(s.labelList);
}

// Several labels of --label: the others become background (or, asMask,
// the chosen ones the object of a mask); each chosen one must occur.
void keepChosenLabels(Job &job, Input &in, const std::vector<uint16_t> &chosen, const Settings &s, bool asMask) {
    std::vector<bool> found(chosen.size(), false);
    // Works on the prepared volume in place. With 3 and 7 chosen, voxels 3, 5, 7 become 3, 0, 7,
    // or 1, 0, 1 as a mask.
    for (uint16_t &v : in.volume.voxels) {
        auto at = std::find(chosen.begin(), chosen.end(), v);
        if (at == chosen.end()) v = 0;
        else found[static_cast<size_t>(at - chosen.begin())] = true;
        if (asMask) v = v != 0;
    }
    // Checked before anything is written, so a mistyped label stops the run instead of silently
    // giving a map without it.
    for (size_t k = 0; k < chosen.size(); ++k)
        if (!found[k])
            throw ConvertError("--label " + s.labelList + ": no voxel of " + s.input + " holds the label " +
                               std::to_string(chosen[k]));
    if (asMask) {
        // The volume now holds only 0 and 1, and its depth and kind must say so before
        // writeSceneFile stores it.
        in.volume.bits = 1;
        in.binary = true;
    }
    // The program reads its input through scenePath, so it must point to the reduced voxels and no
    // longer to the scene prepareInput made.
    in.scenePath = job.workPath("labels.IM0");
    im0::writeSceneFile(in.scenePath, in.volume,
                        "orvelan " + job.subcommand() + " input from " + s.input + " (labels " + s.labelList + ")",
                        s.input);
}

// ---- edt ----

// A map with nothing to measure to is refused with one line naming the case
// before the program runs: no object voxel (or none of --label), or, when
// the distances need it, no background voxel.
void refuseNothingToMeasure(const Input &in, const Settings &s, bool needBackground) {
    bool object = false, background = false;
    for (uint16_t v : in.volume.voxels) (v != 0 ? object : background) = true;
    // s.useLabel means a single label: the voxels then hold that label's mask, so an empty object
    // is blamed on the label, not on the image.
    if (!object && s.useLabel)
        throw ConvertError("--label " + number(s.label) + ": no voxel of " + s.input + " holds that label");
    if (!object) throw ConvertError(s.input + ": the image has no object voxel (no non-zero value): no distance to measure");
    if (!background && needBackground)
        throw ConvertError(s.input + ": the image has no background voxel (no zero value): no distance to measure");
}

void defineEdt(CLI::App &app, Settings &s) {
    app.add_flag("--boundary", s.boundary,
                 "signed distance to the digital boundary: to the nearest face between object and background");
    // Only this pair is refused while parsing; combinations with --boundary or with the output's
    // format are refused in runEdt.
    CLI::Option *in = app.add_flag("--inside", s.inside, "object voxels' distance to the background, 0 outside");
    app.add_flag("--outside", s.outside, "background voxels' distance to the object, 0 inside")->excludes(in);
    app.add_flag("--squared", s.squared, "squared distances (mm^2)");
    app.add_flag("--voxels", s.voxels, "distances in voxel units instead of mm");
    app.add_flag("--labels", s.labels,
                 "an atlas: each voxel's distance to the nearest voxel of another label (negative on labels)");
    app.add_option("--nearest", s.nearest, "also write the label of each voxel's nearest labelled voxel");
    app.add_option("--label", s.labelList,
                   "L or L1,L2,...: the voxels of this label as the mask; of several labels, each voxel's distance "
                   "to the nearest voxel of another of them (the others taken as background)");
}

// Float32 millimetres from slabdist's float run for every output but an IM0
// scene or a DICOM series, which keep slabdist's 8-bit distances.
int runEdt(const Settings &given, const std::vector<std::string> &command) {
    Settings s = given;
    // Several labels: a labels run over those labels alone.
    const std::vector<uint16_t> chosen = chooseLabels(s);
    if (!chosen.empty()) s.labels = true;
    Job job("edt", s.common, command);
    job.chooseProcesses(1);
    const PathKind kind = job.checkOutput(s.output, {s.input});
    if (!s.nearest.empty()) job.checkOutput(s.nearest, {s.input});
    // A scene or a DICOM series takes the 8-bit run, any other format the float run. The options
    // gathered in floatOptions exist in the float run alone.
    const bool floatRun = kind != PathKind::Scene && kind != PathKind::DicomSeries;
    const bool floatOptions = s.inside || s.outside || s.squared || s.voxels || s.labels || !s.nearest.empty();
    if (s.boundary && (s.inside || s.outside || s.labels || !s.nearest.empty() || chosen.size() > 1))
        throw ConvertError("--boundary gives signed distances of a mask; it takes none of --inside, --outside, "
                           "--labels, --nearest or several labels");
    if (!floatRun && (floatOptions || chosen.size() > 1))
        throw ConvertError(s.output + ": an IM0 scene or a DICOM series holds slabdist's 8-bit distances only; "
                                      "write a NIfTI, NRRD or MetaImage file for float32 distances");
    if (!floatRun) {
        Input in = job.prepareInput(s.input, InputUse::Mask, s.useLabel, s.label);
        job.checkOutputFits(s.output, in, 8);
        // An 8-bit output whose largest distance M exceeds 255 holds every
        // distance times 255/M: the user is told (a NIfTI converted from
        // the scene gets M/255 as its scl_slope).
        job.run("slabdist", {in.scenePath, "output.IM0", "0", s.boundary ? "3" : "0"}, true,
                [&](const std::string &line, ProgressState &) {
                    const std::optional<double> m = slabdistLargestDistance(line);
                    // Written as !(m > 255) so that a NaN ends here too. With M = 510 the factor
                    // is 255/510 = 0.5: a distance of 100 voxels is stored as 50.
                    if (!m || !(*m > 255.0)) return;
                    job.note("the largest distance M = " + number(*m) +
                             " voxels exceeds 255: the 8-bit output holds every distance times 255/M = " +
                             number(255.0 / *m) + ", truncated");
                });
        in.releaseVoxels();
        job.deliver(job.workPath("output.IM0"), s.output, in);
        job.describeValues(s.output, "distance", "voxels");
        job.finish(in);
        return 0;
    }
    // --nearest needs the labels themselves even without --labels, as its output names the nearest
    // one. A single --label gives a mask, so there the input is read as one.
    const bool labelRun = (s.labels || !s.nearest.empty()) && !s.useLabel;
    Input in = job.prepareInput(s.input, labelRun ? InputUse::Labels : InputUse::Mask, s.useLabel, s.label);
    if (!chosen.empty()) keepChosenLabels(job, in, chosen, s, false);
    // With --outside an image without background is simply 0 everywhere, and label distances run
    // between labels, so in these two cases a missing background is accepted.
    refuseNothingToMeasure(in, s, !s.outside && !s.labels);
    job.checkOutputFits(s.output, in, 32);
    if (!s.nearest.empty()) job.checkOutputFits(s.nearest, in, 16);
    // The fourth word picks the distance: 3 to the boundary, 0 outside only, 1 inside only, 2
    // signed on both sides, which is the default here. --boundary cannot meet --inside or
    // --outside, as that was refused above.
    std::vector<std::string> args = {in.scenePath, "output.nii", "0",
                                     s.boundary ? "3" : s.outside ? "0" : s.inside ? "1" : "2", "--float"};
    // Evenly spaced slices go with their spacing as the image has it (the
    // scene keeps slice locations as floats).
    const im0::Geometry &g = in.volume.geometry;
    const im0::ExportGeometry e = im0::exportGeometry(g);
    // Without even spacing the option is left out and the scene's own slice positions have to
    // serve; with --voxels millimetres play no part.
    if (e.uniform && !s.voxels) {
        // Prints 17 significant digits, enough to read a double back exactly. A value within 1e-12
        // of its float neighbour, relative to its size, is taken as that float: 0.5 + 1e-14 goes
        // out as 0.5, while 0.1, whose float is off by about 1.5e-9, goes out as the double.
        auto exact = [](double v) {
            const double f = static_cast<float>(v);
            char t[40];
            std::snprintf(t, sizeof t, "%.17g", std::fabs(v - f) <= 1e-12 * std::fabs(v) ? f : v);
            return std::string(t);
        };
        args.push_back("--spacing");
        args.push_back(exact(g.spacingX) + "," + exact(g.spacingY) + "," + exact(std::fabs(e.spacingZ)));
    }
    if (s.labels) args.push_back("--labels");
    if (s.squared) args.push_back("--squared");
    if (s.voxels) args.push_back("--voxels");
    if (!s.nearest.empty()) {
        args.push_back("--nearest");
        args.push_back("nearest.nii");
    }
    job.run("slabdist", args, true);
    in.releaseVoxels();
    job.deliverImage(job.workPath("output.nii"), s.output, in);
    // Built up in this order so that the power stays next to the unit: --squared --inside gives
    // "mm^2, 0 outside".
    std::string units = s.voxels ? "voxels" : "mm";
    if (s.squared) units += "^2";
    if (s.inside) units += ", 0 outside";
    else if (s.outside) units += ", 0 inside";
    else if (s.labels) units += ", negative on labels";
    else units += s.boundary ? " to the boundary, negative inside" : ", negative inside";
    job.describeValues(s.output, "distance", units);
    if (!s.nearest.empty()) {
        job.deliverImage(job.workPath("nearest.nii"), s.nearest, in);
        job.describeValues(s.nearest, "labels", "labels");
    }
    job.finish(in);
    return 0;
}

// ---- resample ----

int methodOf(const std::string &word) {
    // These codes go to regridder one per axis; runResample also looks for 2 on the Z axis to size
    // the chunks.
    if (word == "nearest") return 0;
    if (word == "linear") return 1;
    if (word == "cubic") return 2;
    throw ConvertError("--interp: '" + word + "' is not nearest, linear or cubic");
}

void defineResample(CLI::App &app, Settings &s) {
    app.add_option("--spacing", s.spacing, "new voxel size in mm: S, or SX,SY,SZ")->required();
    app.add_option("--interp", s.interp, "nearest, linear or cubic, or one per axis X,Y,Z (default linear)");
    app.add_flag("--chamfer", s.chamfer, "a mask's distance map by chamfer distances (default city block)");
    app.add_option("--slices-per-chunk", s.slicesPerChunk, "input slices per piece of work (default 8)");
    app.add_flag("--labels", s.labels,
                 "an atlas (implied by a NIfTI of intent NIFTI_INTENT_LABEL): every label resampled shape-based, "
                 "each voxel taking the label most inside; no blended values");
    maskOption(app, s, "of several, those labels resampled as --labels does, the others background");
    rangeOptions(app, s);
}

int runResample(const Settings &given, const std::vector<std::string> &command) {
    Settings s = given;
    const std::vector<uint16_t> chosen = chooseLabels(s);
    // threeNumbers repeats a single value, so "2" means 2 mm on each axis. The test that follows
    // also keeps a zero out of the divisions in the size estimate below.
    std::array<double, 3> spacing = threeNumbers(s.spacing, "--spacing");
    for (double v : spacing)
        if (!(v > 0.0)) throw ConvertError("--spacing " + s.spacing + ": every voxel size must be above 0");
    std::vector<std::string> words;
    std::stringstream list(s.interp);
    for (std::string w; std::getline(list, w, ',');) words.push_back(w);
    if (words.size() == 1) words = {words[0], words[0], words[0]};
    if (words.size() != 3) throw ConvertError("--interp " + s.interp + ": give one method or three (X,Y,Z)");
    int method[3];
    for (int a = 0; a < 3; ++a) method[a] = methodOf(words[a]);
    // Linear interpolation between slices needs two neighbours and cubic four, so a piece never
    // has fewer: --slices-per-chunk 1 becomes 4 with cubic on Z and 2 otherwise, while the default
    // 8 stays.
    int spc = std::max(s.slicesPerChunk, method[2] == 2 ? 4 : 2);
    Job job("resample", s.common, command);
    job.chooseProcesses(1);
    job.checkOutput(s.output, {s.input});
    // Labels are names, not amounts: clamping or mapping them would turn one into another.
    if ((s.labels || !chosen.empty()) && (s.clamp || s.rescale))
        throw ConvertError("--labels: labels are resampled as they are; give neither --clamp nor --rescale");
    // The NIfTI header is looked at last, and only for a NIfTI name: it need not be read when the
    // options have settled the matter.
    const bool atlas = s.labels || !chosen.empty() || (isNiftiName(s.input) && im0::niftiIsLabelMap(s.input));
    // A single --label makes a mask even of an atlas, so it goes by Detect. An atlas is read with
    // the rule Fail, whatever the range flags would give.
    Input in = job.prepareInput(s.input, atlas && !s.useLabel ? InputUse::Labels : InputUse::Detect, s.useLabel,
                                s.label, atlas ? im0::RangeRule::Fail : rangeRule(s));
    if (!chosen.empty()) keepChosenLabels(job, in, chosen, s, false);
    if (atlas && !s.labels && chosen.empty() && !s.useLabel)
        job.note(s.input + ": the NIfTI's intent is a label map: every label resampled shape-based, as --labels does");
    {
        // About the size regridder will make; a result that cannot be held
        // is refused before it starts.
        const im0::Geometry &g = in.volume.geometry;
        const double span = g.locations.empty() ? 0.0 : std::fabs(g.locations.back() - g.locations.front());
        // In plane the extent counts whole voxels: 256 voxels of 1 mm at 0.5 mm give 512. Across
        // slices it runs from the first location to the last: 10 slices 2 mm apart span 18 mm, and
        // at 1 mm give 18 + 1 = 19.
        job.checkResultFits("--spacing " + s.spacing, std::round(g.nx * g.spacingX / spacing[0]),
                            std::round(g.ny * g.spacingY / spacing[1]), std::floor(span / spacing[2]) + 1,
                            in.volume.bits, s.output);
    }
    // An atlas that turns out to hold a mask needs no --labels run, since regridder interpolates a
    // mask shape-based without it.
    const bool labelRun = atlas && !in.binary;
    // The test below can only guess, so it ends in a note and the run goes on. Giving --interp,
    // even as the default linear, skips the scan.
    if (!in.binary && !in.mapped && !s.interpGiven && !labelRun) {
        // An atlas interpolated as intensities gets blends of its labels.
        std::vector<bool> seen(65536, false);
        int distinct = 0;
        for (uint16_t v : in.volume.voxels)
            if (!seen[v]) {
                seen[v] = true;
                if (++distinct > 1000) break;
            }
        // Up to two distinct values is as good as a mask, over 1000 looks like intensities; an
        // image with 0 and 40 labels has 41 and gets the note.
        if (distinct >= 3 && distinct <= 1000)
            job.note(s.input + ": " + std::to_string(distinct) +
                     " distinct whole values: looks like a label image: pass --labels, or --interp linear to "
                     "silence this");
    }
    std::vector<std::string> args = {in.scenePath, "output.IM0", "0", number(spacing[0]), number(spacing[1]),
                                     number(spacing[2]), s.chamfer ? "1" : "0", std::to_string(method[0]),
                                     std::to_string(method[1]), std::to_string(method[2]), "0", "0",
                                     std::to_string(spc)};
    if (labelRun) args.push_back("--labels");
    job.run("regridder", args, true, progressParserFor("regridder"));
    in.releaseVoxels();
    job.deliver(job.workPath("output.IM0"), s.output, in, !in.binary);
    if (in.binary) job.describeValues(s.output, "mask", "mask, 1 inside");
    else if (labelRun) job.describeValues(s.output, "labels", "labels");
    else job.describeValues(s.output, "intensity", in.units);
    job.finish(in);
    return 0;
}

// ---- fuzzy ----

void defineFuzzy(CLI::App &app, Settings &s) {
    // One value per occurrence, so that IN and OUT after a seed stay positionals.
    app.add_option("--seed", s.seeds, "seed voxel X,Y,Z as the viewer shows it (index from 0); repeatable")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--seed-mm", s.seedsMm,
                   "seed point X,Y,Z in mm (NIfTI: the file's RAS world coordinates; others: LPS); repeatable")
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--seeds-file", s.seedsFile, "a text file of seed voxels, one X Y Z per line");
    app.add_option("--mean", s.mean, "mean intensity of the object (rounded to a whole number)")->required();
    app.add_option("--sigma", s.sigma, "standard deviation of the object's intensity")->required();
    app.add_option("--homogeneity-sigma", s.homogeneitySigma, "sigma of the homogeneity term (default: --sigma)");
    app.add_option("--max-scale", s.maxScale, "largest scale radius (default 8)");
    app.add_option("--threshold", s.threshold, "affinity cut-off (default 1)");
    app.add_option("--tolerance", s.tolerance, "tolerance of the scale computation (default 13)");
    rangeOptions(app, s);
}

std::vector<std::array<double, 3>> seedsOfFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw ConvertError("--seeds-file " + path + ": cannot open: " + std::strerror(errno));
    std::vector<std::array<double, 3>> seeds;
    std::string line;
    // number counts blank and comment lines too, so the error names the line as an editor shows
    // it.
    for (int number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // Commas, tabs and the CR of a Windows line end become blanks, so "10,20,5" and "10 20 5"
        // read alike. No word can then hold a comma, so parseNumbers gives one number for each and
        // element [0] below is all of it.
        for (char &c : line)
            if (c == ',' || c == '\t' || c == '\r') c = ' ';
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.empty()) continue;
        if (w.size() != 3)
            throw ConvertError("--seeds-file " + path + ": line " + std::to_string(number) + " is not X Y Z");
        std::array<double, 3> v;
        for (int a = 0; a < 3; ++a)
            v[a] = parseNumbers(w[a], "--seeds-file " + path + " line " + std::to_string(number))[0];
        seeds.push_back(v);
    }
    return seeds;
}

int runFuzzy(const Settings &s, const std::vector<std::string> &command) {
    if (s.seeds.empty() && s.seedsMm.empty() && s.seedsFile.empty())
        throw ConvertError("give at least one seed: --seed X,Y,Z, --seed-mm X,Y,Z or --seeds-file F");
    // The first test is written so that NaN fails it as well; infinity passes it and is caught by
    // isfinite.
    if (!(s.sigma > 0.0) || !std::isfinite(s.sigma)) throw ConvertError("--sigma must be above 0");
    if (!std::isfinite(s.mean)) throw ConvertError("--mean must be a number");
    // 0 passes, as it stands for an option not given: the sigma of the homogeneity term then falls
    // back to --sigma further down.
    if (s.homogeneitySigma < 0.0 || !std::isfinite(s.homogeneitySigma))
        throw ConvertError("--homogeneity-sigma must be above 0");
    if (s.maxScale < 1) throw ConvertError("--max-scale must be 1 or more");
    if (s.threshold < 0) throw ConvertError("--threshold must be 0 or more");
    if (!(s.tolerance > 0.0) || !std::isfinite(s.tolerance)) throw ConvertError("--tolerance must be above 0");
    Job job("fuzzy", s.common, command);
    // 2 where other subcommands pass 1: fuzzyseg has a master beside its slaves, which are counted
    // below as the processes less one.
    job.chooseProcesses(2);
    // The seeds file is an input too, so the output is checked against it as well as against the
    // image.
    if (s.seedsFile.empty()) job.checkOutput(s.output, {s.input});
    else job.checkOutput(s.output, {s.input, s.seedsFile});
    std::vector<std::array<double, 3>> fileSeeds;
    // Read before the image, so that a bad line is reported without waiting for the input to be
    // prepared.
    if (!s.seedsFile.empty()) fileSeeds = seedsOfFile(s.seedsFile);
    Input in = job.prepareInput(s.input, InputUse::Grey, false, 0.0, rangeRule(s));
    job.checkOutputFits(s.output, in, 16);
    const im0::Geometry &g = in.volume.geometry;
    // Seeds become scene voxels whichever way they were given. Viewer indices need in.reversed: in
    // a reversed image of 40 slices k = 0 is scene slice 39. Points in mm need only their frame,
    // since the scene's geometry already places its slices. A seed outside the image throws, so
    // the indexing below stays in range.
    std::vector<SceneIndex> seeds;
    for (const std::string &text : s.seeds)
        seeds.push_back(sceneIndexOfVoxel(g, in.reversed, threeNumbers(text, "--seed"), "--seed " + text));
    for (const auto &v : fileSeeds) seeds.push_back(sceneIndexOfVoxel(g, in.reversed, v, "--seeds-file " + s.seedsFile));
    for (const std::string &text : s.seedsMm) {
        seeds.push_back(sceneIndexOfPoint(g, threeNumbers(text, "--seed-mm"), "--seed-mm " + text, in.rasFrame));
    }
    if (seeds.size() > 1000) throw ConvertError("more than 1000 seeds given");
    // On a uniform region each voxel's scale grows to --max-scale, at a cost
    // of about its cube; measured: 6e-9 s a voxel and scale^3 with two
    // slaves. Real images stop at edges sooner: this is the longest.
    const double slaves = std::max(1, job.processes() - 1);
    // The measured rate holds for two slaves, hence 2.0 / slaves. 256 x 256 x 100 voxels at
    // --max-scale 8 give 6e-9 * 6553600 * 512, about 20 s with two slaves, and no advice; at 16 it
    // is eight times that, about 161 s, and the advice says 3 min.
    const double longest = 6e-9 * static_cast<double>(g.voxelCount()) * std::pow(s.maxScale, 3) * 2.0 / slaves;
    if (longest > 60.0)
        job.advise("--max-scale " + std::to_string(s.maxScale) + ": the scale computation may take up to about " +
                   std::to_string(static_cast<long>(std::ceil(longest / 60.0))) + " min with " +
                   std::to_string(job.processes()) + " processes (its time grows as the cube of --max-scale); "
                   "a smaller --max-scale is quicker");
    // --mean and the sigmas are in the input's units; a mapped input's
    // stored values are in steps of its map.
    const double storedMean = in.mapped ? (s.mean - in.inter) / in.slope : s.mean;
    // The mean is shifted and divided, a sigma only divided, as a spread has no offset. With slope
    // 0.5 and intercept -100, --mean 50 becomes (50 + 100) / 0.5 = 300 and --sigma 10 becomes 20.
    const double scale = in.mapped ? in.slope : 1.0;
    long mean = std::lround(storedMean);
    if (!in.mapped && static_cast<double>(mean) != s.mean)
        job.note("--mean " + number(s.mean) + " is taken as the whole number " + std::to_string(mean));
    // The seed count goes before the coordinates and must match the triples that the loop appends.
    std::vector<std::string> args = {in.scenePath, "output.IM0", "-objects", "1", std::to_string(mean),
                                     number(s.sigma / scale), "0", "-seeds", std::to_string(seeds.size())};
    for (const SceneIndex &k : seeds) {
        args.push_back(std::to_string(k.x));
        args.push_back(std::to_string(k.y));
        args.push_back(std::to_string(k.z));
        // Voxels are stored with x running fastest, then y, then z. The size_t casts keep the
        // product from overflowing int in a large image. valueOf brings the stored value back to
        // the input's units, those of --mean and --sigma.
        const double value =
            in.valueOf(in.volume.voxels[k.x + static_cast<size_t>(g.nx) * (k.y + static_cast<size_t>(g.ny) * k.z)]);
        // A seed far from the mean is still used; the note only warns. Its z is turned back with
        // nz - 1 - z so that the user sees the index the viewer shows.
        if (std::fabs(value - s.mean) > 3.0 * s.sigma)
            job.note("the seed at voxel " + std::to_string(k.x) + "," + std::to_string(k.y) + "," +
                     std::to_string(in.reversed ? g.nz - 1 - k.z : k.z) + " has intensity " + number(value) +
                     ", more than three sigmas (" + number(3.0 * s.sigma) + ") from --mean " + number(s.mean));
    }
    // The division comes after the choice, so that either sigma lands in the stored units that the
    // object's sigma above is given in.
    double h = (s.homogeneitySigma > 0.0 ? s.homogeneitySigma : s.sigma) / scale;
    std::vector<std::string> tail = {"-homogeneity",      number(h), "0", "-space", "0", "-tolerance", number(s.tolerance),
                                     "-cutoff_threshold", std::to_string(s.threshold), "-max_scale",
                                     std::to_string(s.maxScale)};
    args.insert(args.end(), tail.begin(), tail.end());
    job.run("fuzzyseg", args, true, progressParserFor("fuzzyseg"));
    in.releaseVoxels();
    job.deliver(job.workPath("output.IM0"), s.output, in);
    job.describeValues(s.output, "connectivity", "connectivity 0 to 4096");
    job.finish(in);
    return 0;
}

// ---- scale, smooth ----

// Whether the scene file at `path` holds the voxels of `scene`, read a
// slice at a time.
bool sameVoxels(const std::string &path, const im0::SceneVolume &scene) {
    im0::SceneSlices slices(path);
    const im0::Geometry &g = slices.header().volume.geometry;
    // Equal totals and equal slice counts make the slices equal in size, so the offsets below stay
    // inside scene.voxels.
    if (g.voxelCount() != scene.voxels.size() || g.nz != scene.geometry.nz) return false;
    std::vector<uint16_t> slice(g.sliceVoxels());
    for (int z = 0; z < g.nz; ++z) {
        slices.next(slice.data());
        if (!std::equal(slice.begin(), slice.end(), scene.voxels.begin() + g.sliceVoxels() * z)) return false;
    }
    return true;
}

void defineScale(CLI::App &app, Settings &s) { rangeOptions(app, s); }

// The plainest of the runs, and a pattern for the others: check the output, prepare the input,
// check that the result fits, run, release the voxels, deliver, describe, finish.
int runScale(const Settings &s, const std::vector<std::string> &command) {
    Job job("scale", s.common, command);
    job.chooseProcesses(1);
    job.checkOutput(s.output, {s.input});
    Input in = job.prepareInput(s.input, InputUse::Grey, false, 0.0, rangeRule(s));
    job.checkOutputFits(s.output, in, 8);
    job.run("scalemap", {in.scenePath, "output.IM0"}, true);
    in.releaseVoxels();
    job.deliver(job.workPath("output.IM0"), s.output, in);
    job.describeValues(s.output, "scale", "scale, radius in voxels");
    job.finish(in);
    return 0;
}

void defineSmooth(CLI::App &app, Settings &s) {
    app.add_option("--scale-out", s.scaleOut, "also write the scale map of every voxel to this file");
    rangeOptions(app, s);
}

int runSmooth(const Settings &s, const std::vector<std::string> &command) {
    Job job("smooth", s.common, command);
    job.chooseProcesses(1);
    job.checkOutput(s.output, {s.input});
    if (!s.scaleOut.empty()) job.checkOutput(s.scaleOut, {s.input});
    Input in = job.prepareInput(s.input, InputUse::Grey, false, 0.0, rangeRule(s));
    // In the input's units: floats for a float input.
    job.checkOutputFits(s.output, in, in.real ? 32 : 16);
    if (!s.scaleOut.empty()) job.checkOutputFits(s.scaleOut, in, 8);
    job.run("scalefilter", {in.scenePath, "output.IM0"}, true);
    // Needs the program's own scene, so it stands after the run, and the input's voxels, so it
    // stands before releaseVoxels.
    if (sameVoxels(job.workPath("output.IM0"), in.volume))
        job.note("smoothing changed no voxel: the output equals the input");
    in.releaseVoxels();
    job.deliver(job.workPath("output.IM0"), s.output, in, true);
    job.describeValues(s.output, "intensity", in.units);
    if (!s.scaleOut.empty()) {
        // No argument asks for scaleImage.IM0: scalefilter leaves it in the work directory under
        // that fixed name, and it is delivered only on request.
        job.deliver(job.workPath("scaleImage.IM0"), s.scaleOut, in);
        job.describeValues(s.scaleOut, "scale", "scale, radius in voxels");
    }
    job.finish(in);
    return 0;
}

// ---- danielsson ----

void defineDanielsson(CLI::App &app, Settings &s) {
    app.add_option("--voronoi", s.voronoi, "also write the Voronoi map (the nearest object voxel's label)");
    app.add_flag("--signed", s.signedDanielsson, "ITK's signed Danielsson map: negative inside the object");
    maskOption(app, s, "of several, their voxels as the object, each keeping its label in --voronoi");
}

// Float32 millimetres and a Voronoi map of the input's labels from
// distmap's float run for every output but an IM0 scene or a DICOM series,
// which keep distmap's scenes.
int runDanielsson(const Settings &given, const std::vector<std::string> &command) {
    Settings s = given;
    const std::vector<uint16_t> chosen = chooseLabels(s);
    Job job("danielsson", s.common, command);   // distmap runs as one process; -n has no effect
    const PathKind kind = job.checkOutput(s.output, {s.input});
    if (!s.voronoi.empty()) job.checkOutput(s.voronoi, {s.input});
    const auto sceneLike = [](PathKind k) { return k == PathKind::Scene || k == PathKind::DicomSeries; };
    // One distmap run makes both files, so one scene-like output decides for both: out.nii.gz with
    // --voronoi v.IM0 takes the scene run.
    const bool floatRun = !sceneLike(kind) && (s.voronoi.empty() || !sceneLike(im0::kindOfOutput(s.voronoi)));
    if (!floatRun && s.signedDanielsson)
        throw ConvertError(s.output + ": an IM0 scene or a DICOM series holds distmap's whole millimetres only; "
                                      "write a NIfTI, NRRD or MetaImage file for --signed");
    if (floatRun) {
        // The Voronoi map repeats the input's labels, so they must survive the reading; without
        // it, or with a single --label, a mask will do.
        const bool labels = !s.voronoi.empty() && !s.useLabel;
        Input in = job.prepareInput(s.input, labels || !chosen.empty() ? InputUse::Labels : InputUse::Mask,
                                    s.useLabel, s.label);
        // Without a Voronoi map the chosen labels melt into one object; with it they keep their
        // values for the map to show.
        if (!chosen.empty()) keepChosenLabels(job, in, chosen, s, !labels);
        // Only the signed map measures inside the object, so only it needs background.
        refuseNothingToMeasure(in, s, s.signedDanielsson);
        job.checkOutputFits(s.output, in, 32);
        if (!s.voronoi.empty()) job.checkOutputFits(s.voronoi, in, 16);
        std::vector<std::string> args = {"--float"};
        if (s.signedDanielsson) args.push_back("--signed");
        args.insert(args.end(), {in.scenePath, "output.nii"});
        if (!s.voronoi.empty()) args.push_back("voronoi.nii");
        job.run("distmap", args, false);
        in.releaseVoxels();
        job.deliverImage(job.workPath("output.nii"), s.output, in);
        job.describeValues(s.output, "distance", s.signedDanielsson ? "mm, negative inside" : "mm");
        if (!s.voronoi.empty()) {
            job.deliverImage(job.workPath("voronoi.nii"), s.voronoi, in);
            job.describeValues(s.voronoi, "labels", "labels");
        }
        job.finish(in);
        return 0;
    }
    Input in = job.prepareInput(s.input, chosen.empty() ? InputUse::Mask : InputUse::Labels, s.useLabel, s.label);
    if (!chosen.empty()) keepChosenLabels(job, in, chosen, s, true);
    job.checkOutputFits(s.output, in, 8);
    if (!s.voronoi.empty()) job.checkOutputFits(s.voronoi, in, 8);
    std::vector<std::string> args = {in.scenePath, "output.IM0"};
    if (!s.voronoi.empty()) args.push_back("voronoi.IM0");
    job.run("distmap", args, false);
    in.releaseVoxels();
    job.deliver(job.workPath("output.IM0"), s.output, in);
    job.describeValues(s.output, "distance", "mm");
    if (!s.voronoi.empty()) {
        job.deliver(job.workPath("voronoi.IM0"), s.voronoi, in);
        job.describeValues(s.voronoi, "labels", "labels");
    }
    job.finish(in);
    return 0;
}

// ---- convert, info: the converter in process ----

std::vector<char *> argvOf(const char *name, const std::vector<std::string> &rest, std::vector<std::string> &keep) {
    // keep owns the words and argv points into them, so keep must outlive argv and stay unchanged.
    // The pointers are taken only once keep is complete, as growing it could move the strings.
    keep.assign(1, name);
    keep.insert(keep.end(), rest.begin(), rest.end());
    std::vector<char *> argv;
    for (std::string &w : keep) argv.push_back(&w[0]);
    // As for main, a null ends the list and is not counted, hence size() - 1 as the count in the
    // callers: im0info with one path gives three entries and a count of 2.
    argv.push_back(nullptr);
    return argv;
}

void definePassThrough(CLI::App &app, Settings &s) {
    // With prefix_command the parser leaves words it does not know alone, and without a help flag
    // of its own --help is passed on as well, so the converter sees the user's words.
    app.prefix_command();
    app.set_help_flag();
    (void)s;
}

// The words that draw a preview of an image in the colours and units of
// what it holds, as recorded when orvelan wrote it (intensity when nothing
// is recorded); none when the command chooses them itself.
std::vector<std::string> previewWords(const std::vector<std::string> &rest) {
    im0::ConvertOptions o;
    try {
        o = im0::parseConvertOptions(rest);
    } catch (const ConvertError &) {
        return {};   // im0convert says what is wrong
    }
    // Only a PNG preview with no choice of colours, window, units or overlay gets extra words;
    // once the user has chosen one of these, the command stands as given.
    if (o.help || im0::kindOfOutput(o.output) != PathKind::Png || o.labels || o.heat || o.windowGiven ||
        !o.units.empty() || !o.overlay.empty())
        return {};
    struct stat st;
    // Only a regular file is looked up; a directory of slices gets no extra words.
    if (stat(o.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const RecordedValues v = recordedValues(o.input);
    if (v.kind == "labels") return {"--labels"};
    // The window is the whole range of the connectivity, so the colours of two previews can be
    // compared.
    if (v.kind == "connectivity") return {"--heat", "--window", "0,4096", "--units", v.units};
    return {"--units", v.kind.empty() ? "intensity" : v.units};
}

int runConvertCommand(const Settings &s, const std::vector<std::string> &) {
    std::vector<std::string> words = previewWords(s.rest);
    words.insert(words.begin(), s.rest.begin(), s.rest.end());
    std::vector<std::string> keep;
    std::vector<char *> argv = argvOf("im0convert", words, keep);
    return im0::runConvert(static_cast<int>(argv.size()) - 1, argv.data());
}

// Where the voxels lie: the affine to RAS millimetres, the letters of the
// sides the axes point toward, and whether they are tilted.
void printOrientation(const im0::Geometry &g, bool reversed) {
    const im0::Orientation o = im0::orientationOf(g, reversed);
    std::printf("  affine (voxel i, j, k to RAS mm):\n");
    // Adding 0.0 turns a negative zero into a plain one, so the table shows 0 and not -0.
    for (int r = 0; r < 4; ++r)
        std::printf("    %12.6g %12.6g %12.6g %12.6g\n", o.affine[r][0] + 0.0, o.affine[r][1] + 0.0,
                    o.affine[r][2] + 0.0, o.affine[r][3] + 0.0);
    std::printf("  orientation %s (i, j, k toward %c, %c, %c), %s\n", o.letters.c_str(), o.letters[0], o.letters[1],
                o.letters[2], o.oblique ? "oblique (axes tilted off the body's axes)" : "not oblique");
}

// im0info for scenes, with where their voxels lie; for an image of another
// format what the converter reads from it.
int runInfoCommand(const Settings &s, const std::vector<std::string> &) {
    // Names that do not exist are passed over here and left to the reading below to report.
    for (const std::string &w : s.rest) {
        struct stat st;
        if (!w.empty() && w[0] != '-' && stat(w.c_str(), &st) == 0) checkInputIsFile(w);
    }
    // Stays true when no name at all is given, so a call with options alone goes to im0info just
    // as scenes with options do.
    bool scenes = true;
    for (const std::string &w : s.rest)
        if (!w.empty() && w[0] != '-' && im0::kindOfInput(w) != im0::PathKind::Scene) scenes = false;
    bool options = false;
    for (const std::string &w : s.rest) options = options || (!w.empty() && w[0] == '-');
    if (s.rest.empty() || (scenes && options)) {
        std::vector<std::string> keep;
        std::vector<char *> argv = argvOf("im0info", s.rest, keep);
        return im0::runInfo(static_cast<int>(argv.size()) - 1, argv.data());
    }
    if (scenes) {
        int status = 0;
        // One scene for each call of runInfo, so that its orientation can be printed right after
        // it. A scene that fails sets the status, and the rest are still shown.
        for (const std::string &path : s.rest) {
            std::vector<std::string> keep;
            std::vector<char *> argv = argvOf("im0info", {path}, keep);
            if (im0::runInfo(static_cast<int>(argv.size()) - 1, argv.data()) != 0) {
                status = 1;
                continue;
            }
            try {
                im0::SceneRead r = im0::readSceneFile(path);
                if (r.hasDomain) printOrientation(r.volume.geometry, false);
                else std::printf("  no placement in space (no usable domain in the header)\n");
            } catch (const ConvertError &) {
                // im0info has said what it could read.
            }
            // Keeps this text in order with error messages on the unbuffered stderr when both go
            // to one place.
            std::fflush(stdout);
        }
        return status;
    }
    int status = 0;
    for (const std::string &path : s.rest) {
        try {
            // Options reach this loop only when at least one name is not a scene; each gets its
            // own error, and the names are still handled.
            if (path.empty() || path[0] == '-') throw ConvertError(path + ": options apply to IM0 scenes only");
            im0::ImageRead r = im0::readImage(path, im0::kindOfInput(path), im0::ReadChoices());
            const im0::Geometry &g = r.geometry;
            im0::ValueRange range = im0::scanRange(r.values.data(), r.values.size());
            im0::ExportGeometry e = im0::exportGeometry(g);
            std::printf("%s:\n  %s\n  voxel size %g x %g x %g mm\n  values %g to %g%s\n", path.c_str(),
                        r.summary.c_str(), g.spacingX, g.spacingY, e.spacingZ, range.smallest, range.largest,
                        range.fractional ? " (not all whole numbers)" : "");
            // The first voxel as stored in the file (before any slice reversal).
            double first[3];
            // In a reversed image the origin belongs to the file's last slice, and going the whole
            // span along the slice axis leads to the file's first. With origin z = 0, locations
            // from 0 to 90 and the axis (0, 0, 1), that is z = 90.
            for (int a = 0; a < 3; ++a)
                first[a] = r.reversed ? g.origin[a] + (g.locations.back() - g.locations.front()) * g.axes[2][a]
                                      : g.origin[a];
            std::printf("  first voxel at %g, %g, %g mm (LPS)", first[0], first[1], first[2]);
            // LPS and RAS differ in the sign of x and y, while z is the same.
            if (isNiftiName(path))
                std::printf(", %g, %g, %g mm (RAS, as --seed-mm takes it)", -first[0] + 0.0, -first[1] + 0.0, first[2]);
            std::printf("\n%s", r.reversed ? "  the third axis runs downward (slices are reversed in a scene)\n" : "");
            printOrientation(g, r.reversed);
            for (const std::string &n : r.notes) std::printf("  note: %s\n", n.c_str());
        } catch (const ConvertError &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "orvelan info: %s\n", e.what());
            status = 1;
        }
    }
    return status;
}

}  // namespace

// Built at the first call and kept for the life of the program, so references to its rows stay
// valid. A new subcommand that writes scenes also needs a case in valuesOfSubcommand in
// provenance.cpp, under the name its run function gives to Job; without it recordedValues finds no
// kind for them.
const std::vector<Subcommand> &subcommands() {
    static const std::vector<Subcommand> table = {
        {"edt", "exact Euclidean distances in mm (float32, signed) of a mask or an atlas (slabdist)", defineEdt, runEdt,
         true,
         "OUT holds float32 millimetres (NIfTI, NRRD, MetaImage): outside the mask each voxel's distance to the "
         "nearest mask voxel, inside minus its distance to the nearest background voxel (--squared: mm^2, --voxels: "
         "voxel units). An IM0 scene or a DICOM series holds slabdist's 8-bit distances instead."},
        {"resample", "resample to new voxel sizes; a mask shape-based (regridder)", defineResample, runResample, true,
         "OUT holds the input's values at the new voxel sizes, in the input's units; a mask (0 and one other value, "
         "or --label) is interpolated shape-based, through its distance map, and stays a mask."},
        {"fuzzy", "fuzzy connectedness to seeds (fuzzyseg)", defineFuzzy, runFuzzy, true,
         "OUT holds 16-bit connectivity to the seeds, 0 to 4096: 4096 at the seeds and at voxels joined to them as "
         "strongly, 0 for none."},
        {"scale", "the scale of every voxel (scalemap)", defineScale, runScale, true,
         "OUT holds 8-bit scales: for each voxel the radius, in voxels, of the largest homogeneous ball centred on "
         "it."},
        {"smooth", "scale-based smoothing (scalefilter)", defineSmooth, runSmooth, true,
         "OUT holds the input smoothed within each voxel's homogeneous ball, in the input's units (an 8-bit "
         "input's in 8 bits, others in 16 unless mapped); --scale-out the 8-bit scales that orvelan scale gives."},
        {"danielsson", "Danielsson distance map of a mask in mm (distmap)", defineDanielsson, runDanielsson, true,
         "OUT holds float32 millimetres (NIfTI, NRRD, MetaImage): each voxel's distance to the nearest object voxel, "
         "0 on the object (--signed: negative inside); --voronoi the label of each voxel's nearest labelled voxel. "
         "distmap runs as one process.",
         true},
        {"convert", "convert between any two formats, and draw previews (im0convert's options)", definePassThrough,
         runConvertCommand, false},
        {"info", "what an image or scene holds and where it lies (affine, orientation)", definePassThrough,
         runInfoCommand, false},
    };
    return table;
}

}  // namespace orvelan
