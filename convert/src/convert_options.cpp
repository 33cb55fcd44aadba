/*
 * Turns the argument words of three command-line programs into option records, and sorts paths
 * into kinds by their names and, for directories, by a look at the disk. Each parser makes one
 * pass over the words, storing option values as it meets them and setting the remaining words
 * aside as paths. Checks that need the whole line, such as options that exclude each other or do
 * not suit the kind of output, come after that pass. A help option returns at once with a
 * half-filled record, so a caller has to test the help flag before using any other field. Bad
 * input leaves as a ConvertError, with no partial result.
 */
#include "convert_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "vnumber.h"

namespace im0 {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can hold in a path with non-ASCII bytes.
static std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The length test has to come first: size() is unsigned, so the subtraction would wrap for a path
// shorter than the tail. For "a.png" and ".png" the comparison starts at 5 - 4 = 1.
static bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A path that does not exist, or that stat cannot reach, counts as no directory. stat follows
// symbolic links, so a link to a directory counts as one.
static bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The .im0 test comes first, so a name with that ending is a scene even if a directory bears it.
// Whatever is neither scene nor directory is taken as an image, so this function has no error of
// its own for a strange extension.
PathKind kindOfInput(const std::string &path) {
    std::string l = lower(path);
    if (endsWith(l, ".im0")) return PathKind::Scene;
    if (isDirectory(path) || endsWith(path, "/")) return PathKind::DicomSeries;
    return PathKind::Image;
}

// Unlike an input, an output needs a known ending, since the format to write is chosen from it. A
// new directory must be given with its slash: "out/" is a series, while "out" is one only if that
// directory exists already and otherwise throws. The directory test precedes the image endings, so
// an existing directory called "x.nii" is a series too.
PathKind kindOfOutput(const std::string &path) {
    std::string l = lower(path);
    if (endsWith(l, ".im0")) return PathKind::Scene;
    if (endsWith(l, ".png")) return PathKind::Png;
    if (isDirectory(path) || endsWith(path, "/")) return PathKind::DicomSeries;
    // ".nii.gz" needs its own entry because such a name does not end in ".nii".
    for (const char *ext : {".nii", ".nii.gz", ".nrrd", ".nhdr", ".mha", ".mhd"})
        if (endsWith(l, ext)) return PathKind::Image;
    throw ConvertError(path + ": unknown output format (use .IM0, .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd, "
                              ".png, or a directory for a DICOM series)");
}

// Numbers read whole and finite (vnumber.h), with the converter's messages.
static double numberArg(const std::string &option, const std::string &text) {
    double v = 0;
    // A result other than 0 means the text was refused; v is used only after a result of 0.
    if (VParseReal(text.c_str(), option.c_str(), &v, nullptr, 0) != 0)
        throw ConvertError(option + ": '" + text + "' is not a number");
    return v;
}

// Parses against the full range of long first and applies lo and hi afterwards, so that the two
// mistakes get different messages: for --montage, "4x" is not a whole number, while "2000" is
// outside 1 to 1024. Both ends of the range are allowed.
static long integerArg(const std::string &option, const std::string &text, long lo, long hi) {
    long v = 0;
    if (VParseInteger(text.c_str(), option.c_str(), LONG_MIN, LONG_MAX, &v, nullptr, 0) != 0)
        throw ConvertError(option + ": '" + text + "' is not a whole number");
    if (v < lo || v > hi)
        throw ConvertError(option + ": " + text + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// Keeps empty parts, so the number of parts is the number of commas plus one: "3,,5" gives "3", ""
// and "5", and an empty text gives one empty part. Callers can therefore check the count and leave
// each part to the number readers.
static std::vector<std::string> splitCommas(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // For "10,20" the first turn finds the comma at 2 and takes 2 characters from 0; the
        // second starts at 3, finds no comma and takes the rest.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Walks the arguments: options (with their values) and the positional words.
class ArgWalker {
public:
    // Only a reference to the list is kept, so the vector must outlive the walker. In return the
    // strings handed out stay valid while the walker moves on, which lets the parsers go on using
    // the option's name after fetching its value.
    explicit ArgWalker(const std::vector<std::string> &args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }
    // Has no bounds test of its own; done() must have returned false just before.
    const std::string &next() { return args_[pos_++]; }
    // Takes the next word whatever it looks like, so a negative number works as in "--threshold
    // -5". It also means that "--units --heat" stores "--heat" as the text and does not switch the
    // heat scale on.
    const std::string &value(const std::string &option) {
        if (done()) throw ConvertError(option + ": a value is missing");
        return next();
    }

private:
    const std::vector<std::string> &args_;
    size_t pos_ = 0;
};

// The option names, defaults and limits in this text are written by hand, so a change in
// parseConvertOptions has to be repeated here.
const char *convertUsage() {
    return "usage: im0convert [options] INPUT OUTPUT\n"
           "  Converts between any two of IM0 scenes, the images of common viewers and DICOM series\n"
           "  (an image to an image keeps its voxels, placement and voxel type), and draws previews.\n"
           "  INPUT : an IM0 scene (.IM0), an image file (.nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd, ...)\n"
           "          or a directory holding a DICOM series\n"
           "  OUTPUT: .IM0 (a scene), .nii, .nii.gz, .nrrd, .nhdr, .mha, .mhd (an image),\n"
           "          a directory (one DICOM file per slice) or .png (a preview)\n"
           "options for an IM0 output:\n"
           "  --bits auto|1|8|16  voxel depth; auto (default): 8 when every value lies in 0..255, else 16;\n"
           "                      (an IM0 input keeps its depth); 1: voxels that are not 0 become 1\n"
           "  --clamp             values outside the depth's range are set to its nearer end\n"
           "  --rescale           values are mapped linearly from [smallest, largest] onto the depth's range\n"
           "                      (without --clamp or --rescale such values are an error)\n"
           "  --threshold T       a 1-bit scene: voxels of value T or more are 1\n"
           "  --label L           a 1-bit scene: voxels of value L are 1\n"
           "options for an image output:\n"
           "  --like SCENE        place the image in space as SCENE is placed: its origin and axes, and,\n"
           "                      when the extents agree, its voxel sizes and slice locations (for scenes\n"
           "                      whose header gives no placement of its own)\n"
           "  --replace           a DICOM OUTPUT directory that holds a series written by im0convert is\n"
           "                      replaced (without it only a new or empty directory is written)\n"
           "options for an image input:\n"
           "  --use-qform         a NIfTI file whose qform and sform disagree is placed by its qform\n"
           "                      (by default by its sform, as most tools place it)\n"
           "  --series UID        the series to take from a directory holding several DICOM series\n"
           "                      (by default the first; the program names the others)\n"
           "options for a .png output (axial tiles, anterior at the top and the body's right on the left,\n"
           "  letters on their edges, each slice's number and location under it):\n"
           "  --slices K,K,...    the slices to draw (counted from 0 along the axis closest to head-foot)\n"
           "  --montage N         N evenly spaced slices (default 12, or all when fewer)\n"
           "  --overlay SCENE     a binary or label scene of the same size drawn over the grey one\n"
           "  --labels            the input is a label map (an atlas, a Voronoi map): each label in a\n"
           "                      colour of its own, 0 black, instead of grey\n"
           "  --heat              a heat scale (black, purple, red, orange, pale yellow) instead of grey\n"
           "  --window LO,HI      the scale spans the values LO to HI (default: the image's range; a\n"
           "                      16-bit image's from its 0.5th to its 99.5th percentile)\n"
           "  --units TEXT        what the values are, written under the bar (e.g. 'mm, negative inside')\n"
           "  --help              this text\n"
           "Slices of an image whose third axis runs downward are taken in reverse order, so that slice\n"
           "locations increase; the program says when it does so.\n";
}

// Conflicts between --clamp and --rescale are caught during the walk; the other combinations are
// tested after it, when both paths are known, so the order of the words does not matter. For most
// options that take one value, a repeated option overwrites the earlier one.
ConvertOptions parseConvertOptions(const std::vector<std::string> &args) {
    ConvertOptions o;
    std::vector<std::string> positional;
    // Needed because "--bits auto" and no --bits at all both leave o.bits at 0. With the flag, an
    // explicit auto still counts as a scene option and is refused for an output such as .nii.
    bool bitsGiven = false;
    ArgWalker w(args);
    while (!w.done()) {
        const std::string &a = w.next();
        if (a == "--help" || a == "-h") {
            // Words after the help option are not looked at, and the two paths are still empty
            // here; an error in an earlier word has already been thrown.
            o.help = true;
            return o;
        } else if (a == "--bits") {
            const std::string &v = w.value(a);
            bitsGiven = true;
            if (v == "auto") o.bits = 0;
            else if (v == "1" || v == "8" || v == "16") o.bits = std::atoi(v.c_str());
            else throw ConvertError("--bits: '" + v + "' is none of auto, 1, 8, 16");
        } else if (a == "--clamp") {
            // The rule itself remembers which of the two options came before, so the clash is
            // found in either order, while giving the same one twice does no harm.
            if (o.rule == RangeRule::Rescale) throw ConvertError("--clamp: --rescale is given too; choose one");
            o.rule = RangeRule::Clamp;
        } else if (a == "--rescale") {
            if (o.rule == RangeRule::Clamp) throw ConvertError("--rescale: --clamp is given too; choose one");
            o.rule = RangeRule::Rescale;
        } else if (a == "--threshold") {
            o.threshold = numberArg(a, w.value(a));
            o.useThreshold = true;
        } else if (a == "--label") {
            o.label = numberArg(a, w.value(a));
            o.useLabel = true;
        } else if (a == "--slices") {
            const std::string &v = w.value(a);
            // Each --slices adds to the list, so two of them are joined, and order and duplicates
            // are kept. Whether the image really has these slices cannot be known here, as it has
            // not been opened.
            for (const std::string &part : splitCommas(v))
                o.slices.push_back(static_cast<int>(integerArg(a, part, 0, 32766)));
        } else if (a == "--montage") {
            // The lower limit of 1 keeps 0 free to mean that no montage was asked for, which the
            // tests below rely on.
            o.montage = static_cast<int>(integerArg(a, w.value(a), 1, 1024));
        } else if (a == "--labels") {
            o.labels = true;
        } else if (a == "--heat") {
            o.heat = true;
        } else if (a == "--window") {
            const std::vector<std::string> parts = splitCommas(w.value(a));
            if (parts.size() != 2) throw ConvertError("--window: give the two ends LO,HI");
            o.windowLow = numberArg(a, parts[0]);
            o.windowHigh = numberArg(a, parts[1]);
            // Equal ends are refused as well as reversed ones, so the scale has a width above 0.
            // "0,80" passes; "80,80" does not.
            if (!(o.windowHigh > o.windowLow)) throw ConvertError("--window: HI must be above LO");
            // A separate flag is needed because the default ends, 0 and 0, do not show whether a
            // window was given.
            o.windowGiven = true;
        } else if (a == "--units") {
            o.units = w.value(a);
        } else if (a == "--overlay") {
            o.overlay = w.value(a);
        } else if (a == "--like") {
            o.like = w.value(a);
        } else if (a == "--use-qform") {
            o.useQform = true;
        } else if (a == "--series") {
            o.series = w.value(a);
            // An empty string stands for "not given" in the record, so an empty UID would silently
            // be ignored if it were let through.
            if (o.series.empty()) throw ConvertError("--series: the series UID is empty");
        } else if (a == "--replace") {
            o.replace = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // Anything starting with '-' that matched no branch above ends here, so a misspelt
            // option is not mistaken for a path. A lone "-" is kept as a path, and a file whose
            // name starts with a dash has to be written as "./-name".
            throw ConvertError(a + ": unknown option (see im0convert --help)");
        } else {
            positional.push_back(a);
        }
    }
    // positional[2] is read only on the branch where at least three words exist.
    if (positional.size() != 2)
        throw ConvertError(positional.size() < 2 ? "an INPUT and an OUTPUT are needed (see im0convert --help)"
                                                 : "only one INPUT and one OUTPUT are taken; '" + positional[2] +
                                                       "' is one too many");
    o.input = positional[0];
    o.output = positional[1];
    if (o.useThreshold && o.useLabel) throw ConvertError("--threshold and --label exclude each other");
    // Has to run before o.bits is set to 1 below, or the contradiction could no longer be seen.
    // "--bits 8 --threshold 100" throws, "--bits 1 --threshold 100" passes, and without --bits the
    // depth simply becomes 1.
    if ((o.useThreshold || o.useLabel) && bitsGiven && o.bits != 1)
        throw ConvertError(std::string(o.useThreshold ? "--threshold" : "--label") +
                           " makes a 1-bit scene; --bits " + std::to_string(o.bits) + " contradicts it");
    if (o.useThreshold || o.useLabel) o.bits = 1;
    if (!o.slices.empty() && o.montage) throw ConvertError("--slices and --montage exclude each other");
    // Throws by itself for an unknown ending, so the checks below deal with a valid kind only.
    PathKind out = kindOfOutput(o.output);
    bool previewOptions = !o.slices.empty() || o.montage || !o.overlay.empty() || o.labels || o.heat ||
                          o.windowGiven || !o.units.empty();
    if (o.labels && !o.overlay.empty()) throw ConvertError("--labels and --overlay exclude each other");
    if (o.labels && (o.heat || o.windowGiven))
        throw ConvertError("--labels draws each label in its own colour; it takes neither --heat nor --window");
    // Any rule other than Fail means that --clamp or --rescale was given, since nothing else in
    // the parser changes it.
    bool sceneOptions = bitsGiven || o.rule != RangeRule::Fail || o.useThreshold || o.useLabel;
    if (previewOptions && out != PathKind::Png)
        throw ConvertError(o.output + ": --slices, --montage, --overlay, --labels, --heat, --window and --units are "
                                      "for a .png output");
    // Both image files and DICOM directories have a placement to fill in, so two kinds are allowed
    // here where the other output checks allow one.
    if (!o.like.empty() && out != PathKind::Image && out != PathKind::DicomSeries)
        throw ConvertError(o.output + ": --like is for an image output (.nii, .nrrd, .mha, ... or DICOM)");
    if (sceneOptions && out != PathKind::Scene)
        throw ConvertError(o.output + ": --bits, --clamp, --rescale, --threshold and --label are for an .IM0 output");
    // The input's kind matters only to the two options tested next; an input of any kind is
    // otherwise accepted here.
    const PathKind in = kindOfInput(o.input);
    if (o.useQform && in != PathKind::Image)
        throw ConvertError(o.input + ": --use-qform is for a NIfTI input");
    if (!o.series.empty() && in != PathKind::DicomSeries)
        throw ConvertError(o.input + ": --series is for a directory holding DICOM series");
    if (o.replace && out != PathKind::DicomSeries)
        throw ConvertError(o.output + ": --replace is for a DICOM series output (a directory)");
    return o;
}

const char *infoUsage() {
    return "usage: im0info [--range] SCENE...\n"
           "  Prints the header of each IM0 scene: every item present, the header status with the\n"
           "  first missing item, and the size of the voxel data against the size of the file.\n"
           "  --range   print only the smallest and the largest voxel value found in the data\n"
           "  --help    this text\n";
}

// A plain loop is enough because none of these options takes a value. Options and files may be
// mixed in any order, the files keep theirs, and a lone "-" counts as a file.
InfoOptions parseInfoOptions(const std::vector<std::string> &args) {
    InfoOptions o;
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else if (a == "--range") {
            o.rangeOnly = true;
        } else if (a.size() > 1 && a[0] == '-') {
            throw ConvertError(a + ": unknown option (see im0info --help)");
        } else {
            o.files.push_back(a);
        }
    }
    if (o.files.empty()) throw ConvertError("a SCENE is needed (see im0info --help)");
    return o;
}

// The defaults named here repeat the initial values in PhantomOptions and must change together
// with them.
const char *phantomUsage() {
    return "usage: im0phantom [options] OUTPUT.IM0\n"
           "  Writes a synthetic brain-like scene: an ellipsoidal brain of grey matter around white\n"
           "  matter, with fluid-filled ventricles, on a background of 0, plus noise. The same options\n"
           "  and seed give the same scene on every machine.\n"
           "  --size X,Y,Z       voxels (default 128,160,128)\n"
           "  --pixel-size P     voxel size in the slice plane (default 1)\n"
           "  --slice-spacing S  distance of the slices (default 1)\n"
           "  --bits 8|16        depth (default 8; 16 holds the same tissues at 8 times the values)\n"
           "  --classes 2|3      tissues: grey and white matter, and (3, the default) fluid\n"
           "  --noise SD         standard deviation of the noise in 8-bit grey steps (default 4)\n"
           "  --seed N           seed of the noise (default 1)\n"
           "  --help             this text\n";
}

// Fields whose options are missing keep the defaults of the record. The output's kind is checked
// last, after the count of paths is known to be one.
PhantomOptions parsePhantomOptions(const std::vector<std::string> &args) {
    PhantomOptions o;
    std::vector<std::string> positional;
    ArgWalker w(args);
    while (!w.done()) {
        const std::string &a = w.next();
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        } else if (a == "--size") {
            std::vector<std::string> parts = splitCommas(w.value(a));
            if (parts.size() != 3) throw ConvertError("--size: three extents X,Y,Z are needed");
            // The slice plane needs at least 8 voxels each way, while a single slice is enough
            // along the third axis.
            o.nx = static_cast<int>(integerArg(a, parts[0], 8, 32767));
            o.ny = static_cast<int>(integerArg(a, parts[1], 8, 32767));
            o.nz = static_cast<int>(integerArg(a, parts[2], 1, 32767));
        } else if (a == "--pixel-size" || a == "--slice-spacing") {
            double v = numberArg(a, w.value(a));
            // One test serves both options. The conditional below yields a reference to one of the
            // two fields, so the assignment goes straight into it.
            if (!(v > 0.0)) throw ConvertError(a + ": the size must be positive");
            (a == "--pixel-size" ? o.pixelSize : o.sliceSpacing) = v;
        } else if (a == "--bits") {
            o.bits = static_cast<int>(integerArg(a, w.value(a), 8, 16));
            // The range check above still lets 9 to 15 through; this line removes them.
            if (o.bits != 8 && o.bits != 16) throw ConvertError("--bits: the phantom has 8 or 16 bits");
        } else if (a == "--classes") {
            o.classes = static_cast<int>(integerArg(a, w.value(a), 2, 3));
        } else if (a == "--noise") {
            o.noise = numberArg(a, w.value(a));
            if (o.noise < 0.0 || o.noise > 100.0) throw ConvertError("--noise: the deviation lies in 0 to 100");
        } else if (a == "--seed") {
            const std::string &v = w.value(a);
            // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE
            // would otherwise reject a good seed.
            errno = 0;
            char *end = nullptr;
            // Read directly instead of through integerArg, because a signed long cannot hold the
            // upper half of the 64-bit seeds.
            unsigned long long s = std::strtoull(v.c_str(), &end, 10);
            // The empty text needs its own test, as strtoull then stops at the terminating zero
            // just as after a full number. "12x" leaves end at 'x', and 18446744073709551616 is
            // one too large and sets ERANGE. A leading minus is refused since strtoull would
            // accept it and wrap the value round.
            if (v.empty() || *end != '\0' || errno == ERANGE || v[0] == '-')
                throw ConvertError("--seed: '" + v + "' is not a whole number of 0 or more");
            o.seed = s;
        } else if (a.size() > 1 && a[0] == '-') {
            throw ConvertError(a + ": unknown option (see im0phantom --help)");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 1) throw ConvertError("one OUTPUT scene is needed (see im0phantom --help)");
    o.output = positional[0];
    // This message appears for outputs of another known kind, such as .png or a directory; an
    // unknown ending already throws inside kindOfOutput.
    if (kindOfOutput(o.output) != PathKind::Scene) throw ConvertError(o.output + ": the phantom is written as an .IM0 scene");
    return o;
}

}  // namespace im0
