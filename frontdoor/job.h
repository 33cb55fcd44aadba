// job.h - one run of a subcommand: the private working directory, the log,
// the input brought into a scene, the suite program started under mpiexec,
// the progress line, and the outputs written back in the input's format and
// place, with their provenance.
#ifndef FRONTDOOR_JOB_H
#define FRONTDOOR_JOB_H

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert_kernels.h"
#include "convert_options.h"
#include "guard.h"
#include "launch.h"
#include "staged_outputs.h"

namespace orvelan {

// The options every running subcommand takes.
struct CommonOptions {
    int processes = 0;          // 0: the machine's cores, at most 8
    std::string hosts;
    bool verbose = false;
    std::string log;
    bool keepTemp = false;
    double timeout = 0.0;       // seconds, 0 for none
    bool useQform = false;      // a NIfTI input whose forms disagree placed by its qform
    std::string series;         // the series of a DICOM directory input
};

// How a subcommand reads its input.
enum class InputUse {
    Grey,      // values as they are (8 or 16 bits)
    Mask,      // non-zero inside, or the voxels of one label
    Detect,    // a mask when the image holds 0 and one other value only (or --label)
    Labels,    // an atlas: whole numbers from 0 to 65535 as they are, never mapped
};

struct Input {
    std::string path;            // as given
    std::string absolute;
    bool isScene = false;        // IN is an IM0 scene
    std::string scenePath;       // the scene the program reads
    im0::SceneVolume volume;     // the scene, slices in increasing location order
    bool reversed = false;       // the conversion reversed the slices
    bool rasFrame = false;       // the user's millimetres are NIfTI's RAS coordinates
    bool binary = false;
    // Grey values brought onto 0..65535 by a linear map: the input's value
    // of a stored voxel v is v * slope + inter.
    bool mapped = false;
    double slope = 1.0, inter = 0.0;
    bool real = false;           // the input's voxels are floating point
    bool byteVoxels = false;     // the input stores unsigned 8-bit voxels
    // What the input's grey values are: "HU" for a CT series or a CT-like
    // image (signed 16-bit voxels reaching down to air, about -1000), else
    // "intensity".
    std::string units = "intensity";
    // The input's value of a stored value.
    double valueOf(double stored) const { return mapped ? stored * slope + inter : stored; }
    // Gives back the memory of the voxels once the program has its scene:
    // writing the outputs needs the geometry alone.
    void releaseVoxels() { std::vector<uint16_t>().swap(volume.voxels); }
};

// The voxel values of an input as read: uint16 for unsigned 8- and 16-bit
// integers (a scene's too), float32 where that holds every one exactly
// (other 8- and 16-bit integers, float32), else double; the other vectors
// are empty.
struct InputValues {
    std::vector<uint16_t> words;
    std::vector<float> narrow;
    std::vector<double> wide;
    size_t size() const { return !words.empty() ? words.size() : wide.empty() ? narrow.size() : wide.size(); }
    // f(values, count) on the vector that holds them.
    template <typename F>
    auto visit(F f) const {
        if (!words.empty()) return f(words.data(), words.size());
        return wide.empty() ? f(narrow.data(), narrow.size()) : f(wide.data(), wide.size());
    }
};

// What the progress line shows while a program runs.
struct ProgressState {
    std::string phase;
    int done = 0;
    int total = 0;               // 0: unknown
    const char *unit = "";
};
using ProgressParser = std::function<void(const std::string &line, ProgressState &state)>;

class Job {
public:
    Job(std::string subcommand, const CommonOptions &options, std::vector<std::string> command);
    ~Job();

    const std::string &subcommand() const { return subcommand_; }
    int processes() const { return processes_; }
    // Sets the process count: the default, or -n checked against the least.
    void chooseProcesses(int least);

    // Refuses an output that is an input, another output or has no known
    // format, and opens its temporary (and its sidecar's) beside it, before
    // anything is read; returns what OUT is.
    im0::PathKind checkOutput(const std::string &out, const std::vector<std::string> &inputs);

    // Reads IN (any format) into a scene in the working directory.
    // A grey image's values outside 0..65535 follow `rule`; with Rescale,
    // or for floating-point values (a probability map, which rounding would
    // make binary), they are mapped linearly onto 0..65535 and the map is
    // kept in the Input, with a note giving its step. Labels are never
    // mapped: values that are not whole numbers in 0..65535 are refused.
    Input prepareInput(const std::string &path, InputUse use, bool useLabel, double label,
                       im0::RangeRule rule = im0::RangeRule::Fail);

    // Refuses, before the program starts, a result of nx x ny x nz voxels
    // of `bits` bits that would not fit in this machine's memory or in the
    // free space of the working directory or of OUT's directory (which hold
    // it uncompressed while it is made), saying its size; `what` names the
    // option that asks for it, advice what the user can do about it.
    void checkResultFits(const std::string &what, double nx, double ny, double nz, int bits,
                         const std::string &out, const std::string &advice = "choose a larger voxel size") const;
    // The same for OUT, a result on in's grid of `bits` bits a voxel (32
    // for floats), before the program starts.
    void checkOutputFits(const std::string &out, const Input &in, int bits) const;

    // Starts a suite program (under mpiexec when `mpi`) in the working
    // directory; throws ConvertError with the program's error line on failure.
    void run(const std::string &program, const std::vector<std::string> &arguments, bool mpi,
             const ProgressParser &parser = nullptr);

    // A path inside the working directory.
    std::string workPath(const std::string &name) const { return work_ + "/" + name; }

    // Writes the scene `produced` (in the working directory) to `out`, in
    // OUT's format; an image gets the input's placement in space. When
    // `inputUnits` (the values are the input's, as resampled or smoothed)
    // and the input was mapped, the map is undone: float32 values for a
    // floating-point input or an output other than NIfTI, a NIfTI's stored
    // values with the map as scl_slope and scl_inter otherwise (an IM0
    // scene or DICOM series keeps the stored values).
    void deliver(const std::string &produced, const std::string &out, const Input &input, bool inputUnits = false);

    // Writes an image of slabdist's float run (float32 distances, or an 8-
    // or 16-bit map of labels) to `out` in OUT's format, with the input's
    // placement in space.
    void deliverImage(const std::string &produced, const std::string &out, const Input &input);

    // Records what the values of the delivered output `out` are: its kind
    // (intensity, distance, connectivity, scale, labels, mask) and units, as
    // its sidecar says them ("OutputValues") and its preview shows them.
    void describeValues(const std::string &out, const std::string &kind, const std::string &units);

    // A note about the run's result for the user: one line on the terminal
    // at once ("orvelan <subcommand>: note: <text>"), in quiet runs too, in
    // the log, and under "notes" in the sidecar of every output.
    void note(const std::string &text);

    // Advice about how the run goes (not about its result): one line on
    // standard error ("orvelan <subcommand>: note: <text>") and in the log.
    void advise(const std::string &text);

    // Moves the outputs into place, writes the sidecar, prints the summary.
    void finish(const Input &input);

    // Shown on failure after the error line.
    std::string logPath() const { return logPath_; }
    bool logStarted() const { return log_ != nullptr; }

private:
    // The voxel values of the input at path (of kind) and its geometry into
    // in; real says whether the file stores floating point.
    InputValues readInputValues(const std::string &path, im0::PathKind kind, Input &in, bool &real);
    // Grey values of an image brought to the programs' 0..65535 by rule
    // (a floating-point image mapped, never rounded), with the notes that say
    // how; in.volume gets the voxels (uint16 values kept as they are become
    // them, leaving values empty).
    void toProgramDepth(const std::string &path, InputUse use, im0::RangeRule rule, InputValues &values,
                        Input &in);
    void openLog();
    // Throws ConvertError when what was written to the log did not reach it.
    void checkLog();
    void writeSceneWithDescription(const std::string &produced, const std::string &out);
    // A new phase on the progress line; without a terminal a plain line
    // when plainLine (the program's start), else only into the log.
    void phase(const std::string &text, bool plainLine);
    void drawProgress(bool final);
    // Moves the progress line while `out` is compressed.
    std::function<void(double)> writingProgress(const std::string &out);
    std::string description() const;

    std::string subcommand_;
    CommonOptions options_;
    std::vector<std::string> command_;
    int processes_ = 1;
    std::string work_;
    std::string logPath_;
    FILE *log_ = nullptr;
    bool tty_ = false;
    bool lineShown_ = false;
    std::string lastDrawn_;
    std::chrono::steady_clock::time_point lastDraw_;
    std::chrono::steady_clock::time_point start_;
    std::string started_;
    ProgressState progress_;
    std::vector<std::string> programCommand_;
    im0::Outputs outputs_;
    std::vector<std::string> inputs_;
    std::vector<std::string> checkedOutputs_;
    std::map<std::string, std::string> staged_;
    std::vector<std::string> resultNotes_;          // note(): for the sidecars too
    std::map<std::string, std::string> sidecars_;   // output -> its sidecar's final path
    std::vector<std::string> notes_;                // the converter's notes, for the log   // destination -> path to write
    struct Delivered {
        std::string out;
        im0::PathKind kind;
        std::string sidecar;     // staged path of the sidecar, or empty
        std::string sidecarFinal;
        uint16_t low = 0, high = 0;
        int bits = 0;
        bool real = false;           // float32 values, from lowValue to highValue
        double lowValue = 0.0, highValue = 0.0;
        double slope = 1.0, inter = 0.0;  // scl_slope, scl_inter of a NIfTI's stored values
        int nx = 0, ny = 0, nz = 0;
        std::string valueKind, valueUnits;   // describeValues
    };
    std::vector<Delivered> delivered_;
    // Logs the writer's notes of a delivered output and records it, with
    // its sidecar if it has one.
    void recordDelivered(Delivered d, const std::vector<std::string> &notes);
};

// A number as the user's lines show it (%.9g).
std::string number(double v);

// Refuses an input that is missing or is neither a regular file nor a
// directory (a FIFO, a device), looking before anything opens it: opening a
// FIFO waits for a writer. Throws ConvertError naming the path.
void checkInputIsFile(const std::string &path);

// The log of the last job that started a program (empty before).
std::string lastLogPath();

}  // namespace orvelan

#endif
