/*
 * Carries one subcommand from its input to its committed outputs. A Job makes a working directory,
 * checkOutput tests and stages each output, prepareInput turns the input into a scene the program
 * can read, run starts the program and judges its end, deliver or deliverImage converts what it
 * produced into the staged file, and finish writes the sidecars, commits and prints the summary.
 * Input carries the slice order, placement and value mapping from the reading to the writing. A
 * ConvertError thrown on the way leaves the outputs uncommitted.
 */
#include "job.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "float_file.h"
#include "hosts_file.h"
#include "im0_scene.h"
#include "image_lengths.h"
#include "itk_images.h"
#include "staged_outputs.h"
#include "placement.h"
#include "provenance.h"
#include "vheader.h"
#include "vscene.h"

namespace orvelan {

using im0::ConvertError;
using im0::PathKind;

namespace {

// The programs run in another directory, where a relative path would mean another file. Links and
// ".." are left as they are, and without a current directory the path comes back unchanged.
std::string absolutePath(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Trailing slashes go first, so that a directory given as "scans/ct/" yields "ct" and not an empty
// name.
std::string baseName(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The build's SUITE_MPIEXEC is tried first, then the directories of PATH from left to right. An
// empty entry, which a shell takes for the current directory, is skipped, and an unset PATH counts
// as /usr/bin:/bin.
std::string findMpiexec() {
    if (executable(SUITE_MPIEXEC)) return SUITE_MPIEXEC;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && executable(dir + "/mpiexec")) return dir + "/mpiexec";
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    throw ConvertError("mpiexec was not found (install mpich, or put mpiexec on PATH)");
}

// From a minute on the fraction is dropped, not rounded: 125.9 gives "2 min 05 s".
std::string seconds(double s) {
    char t[32];
    if (s < 60) std::snprintf(t, sizeof t, "%.1f s", s);
    else std::snprintf(t, sizeof t, "%d min %02d s", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
    return t;
}

// Powers of 1024, so 1536 bytes give "1.5 KiB". finish calls this after the commit, when the final
// name holds the new file, and a size that cannot be had is shown as "?" instead of failing a
// finished run.
std::string fileSize(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "?";
    double b = static_cast<double>(st.st_size);
    if (S_ISDIR(st.st_mode)) return "a directory";
    char t[32];
    if (b < 1024) std::snprintf(t, sizeof t, "%.0f B", b);
    else if (b < 1024 * 1024) std::snprintf(t, sizeof t, "%.1f KiB", b / 1024);
    else std::snprintf(t, sizeof t, "%.1f MiB", b / (1024 * 1024));
    return t;
}

// A private directory for the log files of runs without --log.
std::string logDirectory() {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvelan-logs-" + std::to_string(getuid());
    // A directory left by an earlier run is welcome; whether it may be used is decided by the
    // lstat below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw ConvertError(dir + ": cannot create the log directory: " + std::strerror(errno));
    struct stat st;
    // lstat does not follow a link of this name. The directory has to belong to this user and must
    // not be writable by group or others: mode 0755 passes, 0775 does not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022))
        throw ConvertError(dir + ": the log directory is not a private directory of this user; give --log FILE");
    return dir;
}

// Kept outside the Job, so that lastLogPath still answers once the Job is destroyed. It is empty
// until a log has been opened and its first lines have reached the file.
std::string lastLog;

// Powers of 1000, unlike fileSize: 2500000000 is divided three times and gives "2.5 GB". Below
// 1000 the count is printed whole.
std::string byteCount(double b) {
    const char *units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (b >= 1000.0 && u < 5) {
        b /= 1000.0;
        ++u;
    }
    char t[40];
    std::snprintf(t, sizeof t, u == 0 ? "%.0f %s" : "%.3g %s", b, units[u]);
    return t;
}

// Free bytes of the file system holding `path`; negative when unknown.
double freeBytes(const std::string &path) {
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0) return -1.0;
    // f_bavail leaves out the blocks reserved for root, which f_bfree would count although an
    // ordinary user cannot have them.
    return static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize);
}

// "a.nii" gives "." and "/a.nii" gives "/", so the answer can be handed to statvfs in either case.
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// -n above this many processes a core of this host is refused.
constexpr int oversubscribedLimit = 4;

}  // namespace

std::string lastLogPath() { return lastLog; }

// Nine significant digits are enough to bring a float32 back exactly, and %g drops the trailing
// zeros, so 0.5 stays "0.5".
std::string number(double v) {
    char t[48];
    std::snprintf(t, sizeof t, "%.9g", v);
    return t;
}

// A directory passes, since an input may be a DICOM series; the rest is left to checkRegularFile.
void checkInputIsFile(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw ConvertError(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) im0::checkRegularFile(path);
}

Job::Job(std::string subcommand, const CommonOptions &options, std::vector<std::string> command)
    : subcommand_(std::move(subcommand)), options_(options), command_(std::move(command)) {
    start_ = std::chrono::steady_clock::now();
    started_ = utcNow();
    // The line that redraws itself needs a terminal on standard error, and it gives way to the
    // verbose option, under which the program's own lines are echoed.
    tty_ = isatty(2) && !options_.verbose;
    // Checked before the working directory is made: no destructor runs for a Job whose constructor
    // throws, so a directory made earlier would stay behind.
    if (!options_.hosts.empty()) checkHostsFile(options_.hosts);
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = absolutePath(std::string(tmp && *tmp ? tmp : "/tmp") + "/orvelan-" + subcommand_ + "-XXXXXX");
    // mkdtemp writes the name it chose over the X's in place, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw ConvertError(templ + ": cannot create the working directory: " + std::strerror(errno));
    work_ = buffer.data();
    // Until the destructor has removed it: a kill -9 of orvelan leaves it
    // to the keeper.
    if (!options_.keepTemp) keeper().removeOnDeath(work_);
}

// Runs on success and on failure alike, so the terminal line, the log and the working directory
// are cleared up here and not at each throw.
Job::~Job() {
    if (lineShown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    if (log_) std::fclose(log_);
    if (work_.empty()) return;
    if (options_.keepTemp) std::fprintf(stderr, "orvelan %s: working files kept in %s\n", subcommand_.c_str(), work_.c_str());
    else im0::removeTree(work_);
    // Comes after the removal: were it sent first, a kill between the two would leave the
    // directory to nobody. For a directory that is kept the path was never listed, and the request
    // changes nothing.
    keeper().forget(work_);
}

void Job::chooseProcesses(int least) {
    if (options_.processes > 0) {
        if (options_.processes < least)
            throw ConvertError("-n " + std::to_string(options_.processes) + ": " + subcommand_ + " needs at least " +
                               std::to_string(least) + " processes");
        processes_ = options_.processes;
        // On this host alone, processes beyond its cores take turns on them.
        const int cores = machineCores();
        // With 4 cores -n 16 runs with a note and -n 17 is refused. With a hosts file neither test
        // applies, since the processes may run on other machines.
        if (options_.hosts.empty() && processes_ > oversubscribedLimit * cores)
            throw ConvertError("-n " + std::to_string(processes_) + ": more than " +
                               std::to_string(oversubscribedLimit) + " processes a core on this machine's " +
                               std::to_string(cores) + " cores; give at most -n " +
                               std::to_string(oversubscribedLimit * cores) + ", or --hosts FILE");
        if (options_.hosts.empty() && processes_ > cores) {
            advise("-n " + std::to_string(processes_) + " is more than this machine's " + std::to_string(cores) +
                   " cores: the processes share them, and the run takes longer");
        }
        return;
    }
    // Without -n at most 8 processes are taken, and no more than there are cores unless the
    // subcommand needs them: 32 cores give 8, while 2 cores with a least of 3 give 3.
    processes_ = std::max(least, std::min(8, machineCores()));
}

// Stops a run whose result could not be held or stored before any time is spent on it. The
// dimensions are doubles, so that a product beyond the range of an integer is still compared
// properly.
void Job::checkResultFits(const std::string &what, double nx, double ny, double nz, int bits, const std::string &out,
                          const std::string &advice) const {
    // Counts the width a voxel is stored in, not the bits it uses: 12 bits count as 16, and a
    // 1-bit mask as a full byte. 512 x 512 x 100 voxels at 12 bits come to 52428800 bytes, shown
    // as "52.4 MB".
    const int stored = bits > 16 ? 32 : bits > 8 ? 16 : 8;
    const double bytes = nx * ny * nz * (stored / 8);
    char shape[120];
    std::snprintf(shape, sizeof shape, "%.0f x %.0f x %.0f voxels", nx, ny, nz);
    const std::string size = what + ": the output would be " + shape + ", about " + byteCount(bytes) + " at " +
                             std::to_string(stored) + " bits";
    // sysconf answers -1 for what it does not know; the product is then negative and the memory
    // test is passed over.
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    if (memory > 0 && bytes > memory)
        throw ConvertError(size + ", more than this machine's memory (" + byteCount(memory) + "); " + advice);
    // The result exists twice, first as the program's file in the working directory and then as
    // the converted output, so each place is tested for the whole size.
    const std::pair<std::string, const char *> places[] = {{work_, "the working directory"},
                                                           {directoryOf(out), "the output's directory"}};
    for (const auto &p : places) {
        const double free = freeBytes(p.first);
        if (free >= 0 && bytes > free)
            throw ConvertError(size + ", more than the free space of " + p.second + " " + p.first + " (" +
                               byteCount(free) + "); " + advice +
                               (p.first == work_ ? ", or set TMPDIR to a larger disk" : ", or write elsewhere"));
    }
}

// For results on the input's own grid, where the only advice to give is to free space.
void Job::checkOutputFits(const std::string &out, const Input &in, int bits) const {
    const im0::Geometry &g = in.volume.geometry;
    checkResultFits(out, g.nx, g.ny, g.nz, bits, out, "free some space");
}

// Has to come before deliver and deliverImage, which look the staged name up with at() and throw
// when it is missing. The inputs and outputs recorded here are also what openLog compares the
// log's path with.
PathKind Job::checkOutput(const std::string &out, const std::vector<std::string> &inputs) {
    PathKind kind = im0::kindOfOutput(out);
    if (kind == PathKind::Png)
        throw ConvertError(out + ": a PNG is a preview, not an image of results; make one with orvelan convert");
    // The output and its sidecar against the inputs and the other outputs.
    std::vector<const char *> ins, outs;
    for (const std::string &in : inputs) ins.push_back(in.c_str());
    for (const std::string &other : checkedOutputs_) outs.push_back(other.c_str());
    outs.push_back(out.c_str());
    // outs holds bare pointers, so this string, like those in inputs and checkedOutputs_, has to
    // stay alive and unchanged until VCheckOutputs returns. Empty means that the output gets no
    // sidecar.
    const std::string sidecar = sidecarTarget(out);
    if (!sidecar.empty()) outs.push_back(sidecar.c_str());
    char msg[1024];
    if (VCheckOutputs(ins.data(), static_cast<int>(ins.size()), outs.data(), static_cast<int>(outs.size()), msg,
                      sizeof msg) != 0)
        throw ConvertError(msg);
    // Recorded only after the check has passed. Before it, the output would be found among the
    // earlier outputs and collide with itself.
    for (const std::string &in : inputs) inputs_.push_back(in);
    checkedOutputs_.push_back(out);
    // Staged now, so that an output that cannot be created stops the run
    // before the program starts. A scene and the sidecar are written
    // through their streams; an image by a writer that goes by its name.
    using Reach = im0::Outputs::Reach;
    staged_[out] = outputs_.stage(out, inputs_, kind == PathKind::Scene ? Reach::AnyPath : Reach::ByExtension);
    if (!sidecar.empty()) {
        // The final name is kept beside the staged one: recordDelivered needs both, one to write
        // to and one for the messages.
        sidecars_[out] = sidecar;
        checkedOutputs_.push_back(sidecar);
        staged_[sidecar] = outputs_.stage(sidecar, inputs_, Reach::AnyPath);
    }
    return kind;
}

// Opens the log at the first run and not in the constructor, because only then are the inputs and
// outputs known that --log must not name. Later calls return at once, so several programs of one
// job share one log.
void Job::openLog() {
    if (log_) return;
    if (options_.log.empty()) {
        char stamp[32];
        std::time_t t = std::time(nullptr);
        std::tm tm;
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        // The process id keeps apart the logs of two runs started within the same second.
        logPath_ = logDirectory() + "/" + subcommand_ + "-" + stamp + "-" + std::to_string(getpid()) + ".log";
    } else {
        logPath_ = options_.log;
        for (const std::string &in : inputs_)
            if (VSameFile(logPath_.c_str(), in.c_str())) throw ConvertError("--log " + logPath_ + ": that is the input " + in);
        for (const std::string &out : checkedOutputs_)
            if (VSameFile(logPath_.c_str(), out.c_str())) throw ConvertError("--log " + logPath_ + ": that is the output " + out);
    }
    // Opened for appending, so that a file given with --log keeps what earlier runs wrote.
    log_ = std::fopen(logPath_.c_str(), "a");
    if (!log_) throw ConvertError("--log " + logPath_ + ": cannot open: " + std::strerror(errno));
    std::fprintf(log_, "orvelan %s started %s: %s\n", subcommand_.c_str(), started_.c_str(),
                 commandText(command_).c_str());
    // Catches up on the notes made before there was a log, such as those from reading the input.
    for (const std::string &note : notes_) std::fprintf(log_, "orvelan: note: %s\n", note.c_str());
    for (const std::string &note : resultNotes_) std::fprintf(log_, "orvelan: note: %s\n", note.c_str());
    checkLog();
    lastLog = logPath_;
}

// stdio holds text back, so a full disk may show only at the flush. ferror also finds an earlier
// failure whose errno may be gone by now, and EIO stands in for a 0.
void Job::checkLog() {
    if (log_ && (std::fflush(log_) != 0 || std::ferror(log_)))
        throw ConvertError("--log " + logPath_ + ": cannot write: " + std::strerror(errno ? errno : EIO));
}

// Fills in with what the file says of itself and returns the voxel values apart from it, in
// whichever buffer suits their type; callers reach them through visit. real is set for images
// only, so the caller has to give it a value beforehand.
InputValues Job::readInputValues(const std::string &path, PathKind kind, Input &in, bool &real) {
    InputValues values;
    if (in.isScene) {
        im0::SceneRead r = im0::readSceneFile(path);
        in.volume = std::move(r.volume);
        // A copy and not a move: prepareInput may write a mask into volume.voxels while it reads
        // from these.
        values.words = in.volume.voxels;
        in.byteVoxels = in.volume.bits == 8;
        return values;
    }
    im0::ReadChoices choices;
    choices.useQform = options_.useQform;
    choices.series = options_.series;
    choices.narrow = true;
    im0::ImageRead r = im0::readImage(path, kind, choices);
    for (const std::string &note : r.notes) notes_.push_back(path + ": " + note);
    if (r.reversed)
        notes_.push_back(path + ": the third axis runs downward; the program sees the slices in reverse order, "
                                "the outputs are written back in the input's order");
    in.volume.geometry = r.geometry;
    in.reversed = r.reversed;
    in.rasFrame = isNiftiName(path);
    real = r.real;
    in.byteVoxels = r.componentType == "unsigned_char";
    values.wide.swap(r.values);
    values.narrow.swap(r.narrowValues);
    values.words.swap(r.wordValues);
    // The size is tested first because min_element on an empty range gives nothing that may be
    // read.
    if (r.componentType == "short" && values.size() > 0) {
        // CT: air near -1000, padding outside the field of view down to -3072.
        const double smallest = values.visit([](const auto *v, size_t n) { return double(*std::min_element(v, v + n)); });
        // Only the smallest value decides: -1024 marks the image as Hounsfield units, while -200
        // or -5000 leaves the units open.
        if (smallest <= -900.0 && smallest >= -3072.0) in.units = "HU";
    }
    // A CT series' values are Hounsfield units once rescaled, as the reader gives them.
    if (r.modality == "CT") in.units = "HU";
    return values;
}

namespace {

// Whether the input is taken as a mask: asked for, a label of it, a 1-bit
// scene, or (when the subcommand detects it) an image of 0 and one other
// value.
bool takenAsMask(const Input &in, const InputValues &values, InputUse use, bool useLabel) {
    bool binary = use == InputUse::Mask || useLabel || (in.isScene && in.volume.bits == 1);
    if (use == InputUse::Detect && !binary) {
        // other stays 0 until the first non-zero value is met, and a second, different one ends
        // the scan. 0 5 5 is a mask, 0 5 7 is not, and neither is an image of zeros alone. 5 5 5
        // counts as one.
        binary = values.visit([](const auto *v, size_t n) {
            double other = 0.0;
            for (size_t i = 0; i < n; ++i) {
                if (v[i] == 0.0) continue;
                if (other == 0.0) other = v[i];
                else if (v[i] != other) return false;
            }
            return other != 0.0;
        });
    }
    // Takes back what useLabel did in the first line: for grey values and label maps, a label
    // given does not turn the input into a mask.
    if ((use == InputUse::Grey || use == InputUse::Labels) && useLabel) binary = false;
    return binary;
}

}  // namespace

// Brings grey values or labels into the whole numbers the program takes. The range is scanned
// first, then the rule is settled, the depth chosen and the values converted; a mapping is stored
// in `in`, so that deliver can undo it. The rule passed in is not final, because floating-point
// values within the depth switch Fail to Rescale.
void Job::toProgramDepth(const std::string &path, InputUse use, im0::RangeRule rule, InputValues &values,
                         Input &in) {
    im0::ValueRange range = values.visit([](const auto *v, size_t n) { return im0::scanRange(v, n); });
    // Tested whatever the rule is, since clamping or mapping would merge labels or give them other
    // numbers.
    if (use == InputUse::Labels && (range.fractional || range.smallest < 0.0 || range.largest > 65535.0))
        throw ConvertError(path + ": labels must be whole numbers from 0 to 65535, and the values run from " +
                           number(range.smallest) + " to " + number(range.largest) +
                           (range.fractional ? ", not all whole numbers" : ""));
    // Floating-point values inside the depth are mapped, not rounded:
    // their results come back as floats.
    if (use != InputUse::Labels && rule == im0::RangeRule::Fail && (range.fractional || in.real) &&
        range.smallest >= 0.0 && range.largest <= 65535.0)
        rule = im0::RangeRule::Rescale;
    // The suite's programs take 0 to 65535; what to do otherwise is the
    // user's choice, among the options of the subcommand.
    if (rule == im0::RangeRule::Fail && (range.smallest < 0.0 || range.largest > 65535.0)) {
        char t[200];
        std::snprintf(t, sizeof t, ": values %g to %g lie outside 0 to 65535, which the programs take; give "
                                   "--clamp (values outside set to the nearer end) or --rescale (values mapped "
                                   "linearly onto 0 to 65535)", range.smallest, range.largest);
        throw ConvertError(path + t);
    }
    // Where the rule is still Fail the values fit as they are, and their range picks the depth.
    // Clamped and mapped values may reach 65535 and so get 16 bits.
    in.volume.bits = rule == im0::RangeRule::Fail ? im0::chooseBits(range) : 16;
    try {
        // Unsigned 8- and 16-bit values not mapped are the voxels as they
        // are (they lie in the depth): they become them without a copy.
        const bool asTheyAre = !values.words.empty() && rule != im0::RangeRule::Rescale;
        if (asTheyAre) in.volume.voxels.swap(values.words);
        im0::DepthReport r = asTheyAre ? im0::DepthReport() : values.visit([&](const auto *v, size_t n) {
            return im0::toDepth(v, n, in.volume.bits, rule, in.volume.voxels);
        });
        if (r.rescaled) {
            const double span = range.largest - range.smallest;
            in.mapped = true;
            // A range of -1000 to 3000 gives a slope of 4000 / 65535, about 0.061, and an inter of
            // -1000: stored 0 means -1000 and stored 65535 means 3000. An image of one value has
            // no span, and the slope of 1 keeps it from becoming 0.
            in.slope = span > 0.0 ? span / 65535.0 : 1.0;
            in.inter = range.smallest;
            note(path + ": values " + number(range.smallest) + " to " + number(range.largest) +
                 " mapped linearly onto 0 to 65535 for " + subcommand_ + ": one step is " + number(in.slope) +
                 " (value = stored * " + number(in.slope) + (in.inter < 0.0 ? " - " : " + ") +
                 number(std::fabs(in.inter)) + "); results in the input's units are mapped back");
        }
        if (r.clampedLow || r.clampedHigh)
            note(path + ": " + std::to_string(r.clampedLow + r.clampedHigh) +
                 " values outside 0 to 65535 clamped to the nearer end");
        // Left out after a mapping, whose note already gives the size of one step.
        if (r.rounded && !r.rescaled) note(path + ": values rounded to whole numbers");
        if (r.notANumber) note(path + ": " + std::to_string(r.notANumber) + " NaN values taken as 0");
    } catch (const ConvertError &e) {
        // The conversion is handed values only, so the file's name is added to its message here.
        throw ConvertError(path + ": " + e.what());
    }
}

// Settles which scene file the program will read and returns what is needed to turn its results
// back into the input's terms. A scene that already suits is used where it lies; anything else is
// written as input.IM0 into the working directory.
Input Job::prepareInput(const std::string &path, InputUse use, bool useLabel, double label, im0::RangeRule rule) {
    Input in;
    in.path = path;
    in.absolute = absolutePath(path);
    checkInputIsFile(path);
    PathKind kind = im0::kindOfInput(path);
    in.isScene = kind == PathKind::Scene;
    if (kind == PathKind::Png) throw ConvertError(path + ": a PNG picture is not an image the programs read");
    phase("reading " + path, false);
    bool realInput = false;
    InputValues values = readInputValues(path, kind, in, realInput);
    const bool binary = takenAsMask(in, values, use, useLabel);
    in.binary = binary;
    // A scene is used as it is when it is a 1-bit mask wanted as a mask, with no label to pick, or
    // a grey scene wanted as grey. A grey scene wanted as a mask has to be written anew with 1
    // bit.
    bool passThrough = in.isScene && (binary ? in.volume.bits == 1 && !useLabel : in.volume.bits != 1);
    if (binary) {
        values.visit([&](const auto *v, size_t n) {
            if (useLabel) im0::labelToBinary(v, n, label, in.volume.voxels);
            else im0::nonZeroToBinary(v, n, in.volume.voxels);
        });
        in.volume.bits = 1;
        // A label that occurs nowhere would give an empty mask and a run for nothing, so it is
        // refused before the program starts.
        if (useLabel && std::find(in.volume.voxels.begin(), in.volume.voxels.end(), 1) == in.volume.voxels.end()) {
            char t[40];
            std::snprintf(t, sizeof t, "%g", label);
            throw ConvertError(path + ": no voxel has the label " + std::string(t));
        }
    } else if (!in.isScene) {
        // Set on this path only: a mask made from a floating-point image does not carry the mark
        // that brings results back as floats.
        in.real = realInput;
        toProgramDepth(path, use, rule, values, in);
    } else if (in.volume.bits == 1) {
        throw ConvertError(path + ": a 1-bit mask scene, but " + subcommand_ + " needs a grey image");
    }
    // Lets go of the read values before the scene is written and the program runs, so that the
    // memory is not held twice.
    values = InputValues();   // the scene holds what the program reads
    if (passThrough) {
        // The absolute path, because the program is started in the working directory.
        in.scenePath = in.absolute;
    } else {
        in.scenePath = workPath("input.IM0");
        std::string what = binary ? (useLabel ? "label mask" : "mask, non-zero inside") : "grey values";
        im0::writeSceneFile(in.scenePath, in.volume, "orvelan " + subcommand_ + " input from " + baseName(path) +
                                                         " (" + what + ")",
                            path);
    }
    return in;
}

// For remarks on the run and not on its result: the text goes to standard error and the log but
// not into the sidecars, as that of note does.
void Job::advise(const std::string &text) {
    if (lineShown_) std::fprintf(stderr, "\r\033[K");
    lineShown_ = false;
    std::fprintf(stderr, "orvelan %s: note: %s\n", subcommand_.c_str(), text.c_str());
    if (log_) std::fprintf(log_, "orvelan: note: %s\n", text.c_str());
    else notes_.push_back(text);   // written when the log opens
}

// For remarks that belong to the result: resultNotes_ goes into each sidecar in finish, and into
// the log when that opens later. The text is printed on standard output, so the progress line on
// standard error is erased and flushed first; otherwise the two could mix on a terminal.
void Job::note(const std::string &text) {
    resultNotes_.push_back(text);
    if (log_) std::fprintf(log_, "orvelan: note: %s\n", text.c_str());
    if (lineShown_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    std::printf("orvelan %s: note: %s\n", subcommand_.c_str(), text.c_str());
    std::fflush(stdout);
    lineShown_ = false;
}

// Starts from an empty ProgressState, so that counts of the phase before do not show under the new
// name. Where no progress line is drawn, plainLine decides whether the user sees the phase at all.
void Job::phase(const std::string &text, bool plainLine) {
    progress_ = ProgressState();
    progress_.phase = text;
    if (log_) std::fprintf(log_, "orvelan: %s\n", text.c_str());
    if (tty_) drawProgress(false);
    else if (plainLine) std::fprintf(stderr, "orvelan %s: %s\n", subcommand_.c_str(), text.c_str());
}

void Job::drawProgress(bool final) {
    if (!tty_) return;
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // The elapsed time is kept out of this text: with it, the line would differ at nearly every
    // call and the limit below would not hold back a redraw.
    std::string line = "orvelan " + subcommand_ + ": " + progress_.phase;
    if (progress_.total > 0)
        line += ", " + std::to_string(progress_.done) + " of " + std::to_string(progress_.total) + " " + progress_.unit;
    else if (progress_.done > 0)
        line += ", " + std::to_string(progress_.done) + " " + progress_.unit;
    // Drawn when what it says changes, else at most five times a second.
    if (!final && line == lastDrawn_ && now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDrawn_ = line;
    lastDraw_ = now;
    std::fprintf(stderr, "\r\033[K%s (%s)", line.c_str(), seconds(elapsed).c_str());
    // The final call erases the line as soon as it is drawn, so that the next message starts on an
    // empty one.
    if (final) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    lineShown_ = !final;
}

// Builds the command, runs it through the guard and judges how it ended, in a fixed order: an
// interruption first, then an MPI job whose work was done, then the time limit, then a plain
// failure. It returns only when the program's result may be used and throws otherwise. It opens
// the log itself, so the outputs have to be checked before it is called.
void Job::run(const std::string &program, const std::vector<std::string> &arguments, bool mpi,
              const ProgressParser &parser) {
    openLog();
    std::string path = programDirectory() + "/" + program;
    if (!executable(path))
        throw ConvertError(program + " was not found beside orvelan in " + programDirectory());
    Launch launch;
    if (mpi) {
        // The master (rank 0, on the first host) runs in the working
        // directory, where its files are; the slaves, which open no scene, in
        // /tmp (for an error log at most), since the working directory
        // exists on this host only.
        launch.argv = {findMpiexec()};
        if (!options_.hosts.empty()) {
            launch.argv.push_back("-f");
            launch.argv.push_back(absolutePath(options_.hosts));
        }
        launch.argv.insert(launch.argv.end(), {"-n", "1", "-wdir", work_, path});
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        // With 8 processes the command reads "-n 1 -wdir WORK PROGRAM ARGS : -n 7 -wdir /tmp
        // PROGRAM ARGS". With one process the second group is left out altogether.
        if (processes_ > 1) {
            launch.argv.insert(launch.argv.end(), {":", "-n", std::to_string(processes_ - 1), "-wdir", "/tmp", path});
            launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
        }
    } else {
        launch.argv = {path};
        launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    }
    // Saved before the guard is put in front, so that the log and the sidecar show the command of
    // the program itself.
    programCommand_ = launch.argv;
    // The job dies with orvelan, even by kill -9.
    launch.argv = guardedArgv(launch.argv);
    launch.program = program;
    launch.workingDirectory = work_;
    const char *env = std::getenv("ORVELAN_ENV");
    if (env) launch.environment.push_back(std::string("ORVELAN_ENV=") + env);
    if (options_.timeout > 0) {
        // Rounded up to whole seconds and at least 1: 0.5 becomes 1 and 90.2 becomes 91. Under
        // mpiexec our own limit lies 15 seconds later, which leaves the launcher time to end the
        // job by itself.
        long limit = std::max(1L, static_cast<long>(std::ceil(options_.timeout)));
        launch.environment.push_back("MPIEXEC_TIMEOUT=" + std::to_string(limit));
        // Our own limit too, for a program without mpiexec and a launcher
        // that does not end.
        launch.timeLimit = mpi ? options_.timeout + 15.0 : options_.timeout;
    }
    launch.echo = options_.verbose;
    launch.log = log_;
    std::fprintf(log_, "orvelan: running %s\n", commandText(programCommand_).c_str());
    checkLog();
    phase("running " + program + (mpi ? " with " + std::to_string(processes_) + " processes" : ""), true);
    // Only a line that begins with exactly this text counts as a note; "PROGRAM: note: TEXT" is
    // passed on as "PROGRAM: TEXT".
    const std::string programNote = program + ": note: ";
    launch.onLine = [&](const std::string &line, bool) {
        // What the program says of its result reaches the user and the sidecar.
        if (line.compare(0, programNote.size(), programNote) == 0) note(program + ": " + line.substr(programNote.size()));
        if (parser) parser(line, progress_);
        drawProgress(false);
    };
    // Keeps the elapsed time moving while the program prints nothing.
    launch.onTick = [&] { drawProgress(false); };
    const auto began = std::chrono::steady_clock::now();
    Finished f = runProgram(launch);
    double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (lineShown_) drawProgress(true);
    checkLog();
    if (f.interrupted) throw ConvertError("interrupted; " + program + " was stopped");
    // A master that printed its last line has committed its outputs: what
    // failed after it was MPI's teardown, and the result stands (the
    // outputs are still checked when they are delivered).
    if (mpi && f.workEnded && (f.status != 0 || f.teardownCuts > 0)) {
        note(program + " had finished its work when MPI's teardown " +
             (f.status != 0 ? "failed (status " + std::to_string(f.status) + ")" : "was cut short") +
             "; its result is kept");
        // Finished work does not outweigh the user's wish to stop: an interruption that came
        // during the teardown still ends the command.
        if (interrupted()) throw ConvertError("interrupted");
        return;
    }
    // mpiexec ends a job past MPIEXEC_TIMEOUT with a failure status.
    if (f.timedOut || (options_.timeout > 0 && f.status != 0 && ran >= options_.timeout))
        throw ConvertError(program + " did not finish within --timeout " + seconds(options_.timeout));
    if (f.status != 0)
        throw ConvertError(program + " failed (status " + std::to_string(f.status) + ")" +
                           (f.errorLine.empty() ? std::string() : ": " + f.errorLine));
    // A program can end with status 0 although an interruption has come in the meantime; its
    // result is not used then.
    if (interrupted()) throw ConvertError("interrupted");
}

// The command line with each path cut to its last part, so that the text stored in an output does
// not carry the directories of this machine: "/data/a.nii" is written as "a.nii". The first word
// becomes plain "orvelan", however it was called.
std::string Job::description() const {
    std::vector<std::string> words = command_;
    if (!words.empty()) words[0] = "orvelan";
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i].find('/') != std::string::npos) words[i] = baseName(words[i]);
    return commandText(words);
}

// The program's scene as it wrote it, its description replaced by what made
// it: orvelan's command, then the program's own description.
void Job::writeSceneWithDescription(const std::string &produced, const std::string &out) {
    VInputScene input;
    const VInputScene::Outcome opened = input.open(produced.c_str());
    if (opened == VInputScene::NOT_OPENED)
        throw ConvertError(produced + ": cannot open: " + std::strerror(input.openError()));
    VHeader &vh = input.header();
    FILE *in = input.stream();
    int result = input.result();
    // The place where the voxels begin in the program's file. Only the header is written anew; the
    // bytes from this offset on are copied as they are.
    int length = 0;
    if (opened == VInputScene::REFUSED || VGetHeaderLength(in, &length) != 0)
        throw ConvertError(produced + ": the program's output header cannot be read (result " +
                           std::to_string(result) + ")");
    char group[8] = "", element[8] = "";
    std::string text = description();
    if (vh.scn.description_valid && vh.scn.description) text += "; " + std::string(vh.scn.description);
    text = cutToBytes(text, 299);
    // Allocated with malloc because the header's description is released with free, as the old one
    // is just below. The old text is let go only after the new one exists.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::free(vh.scn.description);
    vh.scn.description = copy;
    vh.scn.description_valid = 1;
    FILE *fp = outputs_.stream(out);
    result = VWriteHeader(fp, &vh, group, element);
    if (!VHeaderResultUsable(result))
        throw ConvertError(out + ": writing the header failed (result " + std::to_string(result) + ")");
    if (std::fseek(in, length, SEEK_SET) != 0)
        throw ConvertError(produced + ": cannot read: " + std::strerror(errno));
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        if (std::fwrite(buffer.data(), 1, n, fp) != n) throw ConvertError(out + ": cannot write: " + std::strerror(errno));
    // fread gives 0 at the end of the file and on an error alike, so the loop's end alone does not
    // prove that everything was copied.
    if (std::ferror(in)) throw ConvertError(produced + ": cannot read: " + std::strerror(errno));
    outputs_.markScene(out);
}

// Makes the callback that the image writers call with the fraction done. It remembers the
// percentage it showed last, so 0.501 and 0.509 draw one line between them, and its start at -1
// lets 0 % be drawn too. It holds this and must not outlive the Job.
std::function<void(double)> Job::writingProgress(const std::string &out) {
    return [this, out, shown = -1](double fraction) mutable {
        const int percent = static_cast<int>(fraction * 100.0);
        if (percent == shown) return;
        shown = percent;
        progress_.phase = "writing " + out + ", " + std::to_string(percent) + " % compressed";
        drawProgress(false);
    };
}

// Converts the scene the program wrote into the format of the output, in the staged file. The
// flags worked out first choose between float32, bytes, a whole 16-bit volume and a scene copied
// behind a new header; one pass over the slices then fills the chosen buffer and finds the range
// of values. inputUnits says that the results are values of the input's kind, to be mapped back if
// the input was mapped.
void Job::deliver(const std::string &produced, const std::string &out, const Input &input, bool inputUnits) {
    PathKind kind = im0::kindOfOutput(out);
    const std::string &staged = staged_.at(out);
    phase("writing " + out, false);
    // The program's scene is read a slice at a time into what the output
    // holds (bytes, 16-bit values or float32), so that the front door holds
    // the output once, plus a slice.
    im0::SceneSlices slices(produced);
    im0::SceneRead r = slices.header();
    im0::Geometry &g = r.volume.geometry;
    Delivered d;
    d.out = out;
    d.kind = kind;
    d.bits = r.volume.bits;
    // Copied now, because g refers into r.volume, which is moved into the writer before the
    // summary is made.
    d.nx = g.nx;
    d.ny = g.ny;
    d.nz = g.nz;
    // Scenes and DICOM series keep the stored numbers, even when the input was mapped.
    const bool unmap = inputUnits && input.mapped && kind != PathKind::DicomSeries && kind != PathKind::Scene;
    // Of the mapped results only a NIfTI output of a whole-number input stays whole; it carries
    // slope and inter instead. The others are worked out as float32.
    const bool asFloat = unmap && (input.real || !isNiftiName(out));
    const bool image = kind != PathKind::Scene && kind != PathKind::DicomSeries;
    // The input's values from an 8-bit input come back in its type when
    // they fit it, as they always do for a smoothing: a 16-bit result of
    // values above 255 is read again whole.
    const bool narrowed = inputUnits && !unmap && input.byteVoxels && image && d.bits == 16;
    bool asBytes = !asFloat && image && d.bits != 16;
    // For a scene none of the three flags holds: its slices are read for the range alone, and the
    // file is copied later. For other kinds just one of them holds.
    bool whole = !asFloat && !asBytes && kind != PathKind::Scene;
    const size_t n = g.sliceVoxels();
    std::vector<float> values;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> slice;
    std::unique_ptr<im0::SceneSlices> again;
    // Reads every slice into what the output holds; false when a narrowed
    // output meets a value above 255.
    auto readSlices = [&](im0::SceneSlices &from) {
        if (asFloat) values.resize(g.voxelCount());
        if (asBytes) bytes.resize(g.voxelCount());
        if (whole) r.volume.voxels.resize(g.voxelCount());
        slice.assign(whole ? 0 : n, 0);
        for (int z = 0; z < g.nz; ++z) {
            // A whole output is read straight into its place, the others through the one-slice
            // buffer. n is a size_t, so n * z does not overflow an int in a large volume.
            uint16_t *v = whole ? r.volume.voxels.data() + n * z : slice.data();
            from.next(v);
            for (size_t i = 0; i < n; ++i) {
                // The first voxel sets both ends, whatever they held before. That matters when the
                // scene is read a second time after a narrowed attempt.
                if ((z == 0 && i == 0) || v[i] < d.low) d.low = v[i];
                if ((z == 0 && i == 0) || v[i] > d.high) d.high = v[i];
            }
            // Tested before the slice is stored, so no value above 255 is cut down to a byte.
            if (asBytes && d.high > 255) return false;
            // The input's values again, each computed in double and rounded
            // once to float32.
            if (asFloat)
                for (size_t i = 0; i < n; ++i) values[n * z + i] = static_cast<float>(input.valueOf(v[i]));
            if (asBytes)
                for (size_t i = 0; i < n; ++i) bytes[n * z + i] = static_cast<uint8_t>(v[i]);
        }
        return true;
    };
    if (narrowed) asBytes = true, whole = false;
    // Bytes are tried first. If no value exceeds 255 the output has 8 bits; a single 300 makes
    // readSlices stop, and the branch below starts over with 16 bits.
    if (narrowed && readSlices(slices)) {
        d.bits = 8;
    } else if (narrowed) {
        // Swapping with an empty vector gives the memory back, which clear would not do. The scene
        // is then opened anew, since the first reader already stands somewhere in the middle.
        std::vector<uint8_t>().swap(bytes);
        asBytes = false;
        whole = true;
        again = std::make_unique<im0::SceneSlices>(produced);
        readSlices(*again);
    } else {
        readSlices(slices);
    }
    std::vector<uint16_t>().swap(slice);
    // An image of one voxel has only one value in any case, which is worth no note.
    if (d.low == d.high && g.voxelCount() > 1)
        note(out + ": every voxel holds the same value, " +
             number(inputUnits ? input.valueOf(d.low) : static_cast<double>(d.low)));
    std::vector<std::string> notes;
    if (kind == PathKind::Scene) {
        writeSceneWithDescription(produced, out);
    } else {
        // The input's placement, as im0convert --like gives it.
        im0::takePlacement(g, input.volume.geometry);
        const std::string text = cutToBytes(description(), 79);
        if (asFloat) {
            // The program was given the slices in reverse when the input's third axis ran
            // downward, so they are turned back before writing. The other two ways do the same.
            if (input.reversed) restoreSliceOrder(g, values);
            d.lowValue = static_cast<float>(input.valueOf(d.low));
            d.highValue = static_cast<float>(input.valueOf(d.high));
            d.real = true;
            d.bits = 32;
            notes = im0::writeFloatImage(staged, kind, g, values, text, writingProgress(out));
        } else {
            // Here the voxels stay as stored, and slope and inter go to the writer, so that a
            // reader of the file can get the input's values back.
            if (unmap) {
                d.slope = input.slope;
                d.inter = input.inter;
            }
            if (asBytes) {
                if (input.reversed) restoreSliceOrder(g, bytes);
                notes = im0::writeByteImage(staged, kind, g, bytes, text, d.slope, d.inter, writingProgress(out));
            } else {
                if (input.reversed) restoreSliceOrder(r.volume);
                // The volume is handed over to the writer: neither r.volume nor g may be used
                // after this.
                notes = im0::writeImage(staged, kind, std::move(r.volume), text, false, d.slope, d.inter,
                                        writingProgress(out));
            }
        }
    }
    recordDelivered(std::move(d), notes);
}

// The writer's notes go to the log only, not to the user or the sidecar. For an output with a
// sidecar the staged file is noted for finish to write to, and the final name for its messages.
void Job::recordDelivered(Delivered d, const std::vector<std::string> &notes) {
    for (const std::string &note : notes)
        if (log_) std::fprintf(log_, "orvelan: note: %s\n", note.c_str());
    auto sidecar = sidecars_.find(d.out);
    if (sidecar != sidecars_.end()) {
        d.sidecarFinal = sidecar->second;
        d.sidecar = staged_.at(sidecar->second);
    }
    delivered_.push_back(std::move(d));
}

// The counterpart of deliver for a program that writes an image file and not a scene. The type of
// its voxels picks the way, float32, 16-bit or bytes, and the values are passed on as the program
// gave them, with no mapping back.
void Job::deliverImage(const std::string &produced, const std::string &out, const Input &input) {
    PathKind kind = im0::kindOfOutput(out);
    const std::string &staged = staged_.at(out);
    phase("writing " + out, false);
    floatfile::ImageShape shape;
    // The floatfile readers answer with the reason for a failure, or with an empty text when all
    // went well.
    std::string why = floatfile::readShape(produced, shape);
    if (!why.empty()) throw ConvertError(why);
    im0::Geometry g = input.volume.geometry;
    // The output takes its geometry from the input, which holds only if the two grids agree voxel
    // for voxel.
    if (shape.nx != g.nx || shape.ny != g.ny || shape.nz != g.nz)
        throw ConvertError(produced + ": the program's image is not of the input's grid");
    Delivered d;
    d.out = out;
    d.kind = kind;
    d.nx = g.nx;
    d.ny = g.ny;
    d.nz = g.nz;
    std::vector<std::string> notes;
    std::string text = cutToBytes(description(), 79);
    if (shape.type == floatfile::VoxelType::Float32) {
        std::vector<float> values;
        why = floatfile::readFloatImage(produced, shape, values);
        if (!why.empty()) throw ConvertError(why);
        d.real = true;
        d.bits = 32;
        // The range is found from the values as written, with the first one setting both ends; it
        // is what the summary shows.
        for (size_t i = 0; i < values.size(); ++i) {
            if (i == 0 || values[i] < d.lowValue) d.lowValue = values[i];
            if (i == 0 || values[i] > d.highValue) d.highValue = values[i];
        }
        if (input.reversed) restoreSliceOrder(g, values);
        notes = im0::writeFloatImage(staged, kind, g, values, text, writingProgress(out));
    } else if (shape.type == floatfile::VoxelType::UInt16) {
        // A map of labels, read into the memory it is written from.
        im0::SceneVolume map;
        map.geometry = g;
        map.bits = 16;
        why = floatfile::readWordImage(produced, shape, map.voxels);
        if (!why.empty()) throw ConvertError(why);
        // Taken before the map is moved into the writer.
        auto range = std::minmax_element(map.voxels.begin(), map.voxels.end());
        d.low = *range.first;
        d.high = *range.second;
        d.bits = 16;
        if (input.reversed) restoreSliceOrder(map);
        notes = im0::writeImage(staged, kind, std::move(map), text, false, 1.0, 0.0, writingProgress(out));
    } else {
        std::vector<unsigned char> bytes;
        why = floatfile::readImage(produced, shape, bytes);
        if (!why.empty()) throw ConvertError(why);
        auto range = std::minmax_element(bytes.begin(), bytes.end());
        d.low = *range.first;
        d.high = *range.second;
        d.bits = 8;
        if (input.reversed) restoreSliceOrder(g, bytes);
        notes = im0::writeByteImage(staged, kind, g, bytes, text, 1.0, 0.0, writingProgress(out));
    }
    recordDelivered(std::move(d), notes);
}

// Touches only outputs already delivered: called before deliver or deliverImage it finds no match
// and changes nothing. The kind and units reach the user through the sidecar that finish writes.
void Job::describeValues(const std::string &out, const std::string &kind, const std::string &units) {
    for (Delivered &d : delivered_)
        if (d.out == out) {
            d.valueKind = kind;
            d.valueUnits = units;
        }
}

// Keeps to an order: the sidecars are written into their staged files, then an interruption and
// the log are checked, and only then is everything committed. A failure up to that point leaves no
// output in place, and after it there are only messages. The time is taken at the start, so the
// sidecar and the summary give the same one.
void Job::finish(const Input &input) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    for (const Delivered &d : delivered_) {
        if (d.sidecar.empty()) continue;
        Provenance p;
        p.command = command_;
        p.command[0] = "orvelan";
        p.subcommand = subcommand_;
        p.program = programCommand_;
        p.processes = processes_;
        p.input = input.absolute;
        p.inputChecksum = checksum(input.path);
        p.output = absolutePath(d.out);
        p.seconds = elapsed;
        p.started = started_;
        p.notes = resultNotes_;
        p.mapped = input.mapped;
        p.slope = input.slope;
        p.inter = input.inter;
        p.valueKind = d.valueKind;
        p.valueUnits = d.valueUnits;
        std::ofstream json(d.sidecar);
        json << sidecarText(p);
        // Flushed before the test, because a full disk may show only when the held-back text is
        // written out.
        json.flush();
        if (!json) throw ConvertError(d.sidecarFinal + ": cannot write: " + std::strerror(errno));
    }
    if (interrupted()) throw ConvertError("interrupted");
    checkLog();
    outputs_.commit();
    if (lineShown_) drawProgress(true);
    std::string line = "orvelan " + subcommand_ + ": wrote ";
    for (size_t i = 0; i < delivered_.size(); ++i) {
        const Delivered &d = delivered_[i];
        if (i) line += " and ";
        // The range is given as a reader of the file will see it: with slope 0.5 and inter -10 a
        // stored 100 is shown as 40. Outputs without a scale show the stored numbers.
        char range[80];
        if (d.real) std::snprintf(range, sizeof range, "%g to %g", d.lowValue, d.highValue);
        else if (d.slope != 1.0 || d.inter != 0.0)
            std::snprintf(range, sizeof range, "%g to %g", d.low * d.slope + d.inter, d.high * d.slope + d.inter);
        else std::snprintf(range, sizeof range, "%u to %u", unsigned(d.low), unsigned(d.high));
        const std::string scaled = d.slope != 1.0 || d.inter != 0.0
                                       ? " with scl_slope " + number(d.slope) + ", scl_inter " + number(d.inter)
                                       : std::string();
        line += d.out + " (" + std::to_string(d.nx) + " x " + std::to_string(d.ny) + " x " + std::to_string(d.nz) +
                ", " + (d.real ? std::string("float32") : std::to_string(d.bits) + (d.bits == 1 ? " bit" : " bits")) +
                scaled + ", " + fileSize(d.out) + ", values " + range + ")";
    }
    line += " in " + seconds(elapsed);
    std::printf("%s\n", line.c_str());
    if (log_) std::fprintf(log_, "%s\n", line.c_str());
    // The names differ when checkOutput was given another sidecar name than the usual one. The
    // user is told after the commit, once the sidecar stands under that name.
    for (const Delivered &d : delivered_)
        if (!d.sidecarFinal.empty() && d.sidecarFinal != sidecarPath(d.out)) {
            line = "orvelan " + subcommand_ + ": " + sidecarPath(d.out) +
                   " is not orvelan's and is kept; the sidecar of " + d.out + " is " + d.sidecarFinal;
            std::printf("%s\n", line.c_str());
            if (log_) std::fprintf(log_, "%s\n", line.c_str());
        }
    std::fflush(stdout);
}

}  // namespace orvelan
