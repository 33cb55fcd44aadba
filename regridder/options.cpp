/*
 * Turns the argument list into an Options record and works out the output grid's extents and slice
 * locations. The parser runs number readers that write a refusal into a shared string, and the
 * first refusal ends the parse. The slices-per-chunk check is a separate step on the filled
 * record, since it depends on the degree along z. The geometry functions keep no state and take
 * plain sizes and locations, which the caller supplies.
 */
#include "options.h"

#include <climits>
#include <cstdio>
#include <ostream>

#include "vnumber.h"

namespace regrid {

namespace {
// Each argument is read whole (vnumber.h); a refusal leaves its line in why.
bool readSize(const char *text, const char *name, float &value, std::string &why) {
    char line[300];
    if (VParseFloat(text, name, &value, line, sizeof line) != 0) {
        why = std::string("regridder: ") + line;
        return false;
    }
    // A non-positive size gives no grid.
    if (!(value > 0.0f)) {
        // The negated test also refuses NaN, which a plain value <= 0 would let through.
        why = std::string("regridder: ") + name + " must be greater than 0, not \"" + text + "\"";
        return false;
    }
    return true;
}
bool readInt(const char *text, const char *name, long low, long high, int &value, std::string &why) {
    char line[300];
    long v = 0;
    if (VParseInteger(text, name, low, high, &v, line, sizeof line) != 0) {
        why = std::string("regridder: ") + line;
        return false;
    }
    // The narrowing relies on low and high lying within int, as the bounds of the callers here do.
    value = static_cast<int>(v);
    return true;
}
bool readMethod(const char *text, const char *name, int &degree, std::string &why) {
    int m = 0;
    if (!readInt(text, name, 0, 2, m, why)) {
        why += " (0 nearest neighbor, 1 linear, 2 cubic)";
        return false;
    }
    // The user's code becomes the kernel degree: 0 and 1 stay, 2 becomes 3. Degree 2 is the
    // parabola in the kernels, so passing the code on unchanged would select the wrong one.
    degree = m == 2 ? 3 : m;
    return true;
}
}  // namespace

// Fields are written as they are read, so after a refusal the record holds the values accepted so
// far and must not be used.
bool parseCommandLine(int argc, char **argv, Options &o, std::string *reason) {
    std::string why;
    auto refuse = [&](const std::string &line) {
        // back() needs a non-empty line; each line passed here begins with "regridder: ". The test
        // avoids a doubled full stop.
        if (reason) *reason = line.back() == '.' ? line : line + ".";
        return false;
    };
    int count = argc - 1;
    static const char *const names[] = {"input", "output", "mode", "p1", "p2", "p3", "mb",
                                        "m1",    "m2",     "m3",   "I1", "F1", "spc"};
    // The count doubles as the index of the first missing name: with 5 arguments, names[5] is
    // "p3". An argc of 0 gives -1, hence the clamp to 0.
    if (count < 13)
        return refuse("regridder: " + std::to_string(count < 0 ? 0 : count) +
                      " arguments; 13 are needed (the first missing is " + names[count < 0 ? 0 : count] + ").");
    o.input = argv[1];
    o.output = argv[2];
    if (!readSize(argv[4], "p1", o.p1, why) || !readSize(argv[5], "p2", o.p2, why) ||
        !readSize(argv[6], "p3", o.p3, why))
        return refuse(why);
    if (!readInt(argv[7], "mb", 0, 1, o.mb, why)) return refuse(why + " (0 city block, 1 chamfer)");
    static const char *const methods[] = {"m1", "m2", "m3"};
    for (int a = 0; a < 3; ++a)
        if (!readMethod(argv[8 + a], methods[a], o.degree[a], why)) return refuse(why);
    // The full int range is accepted here so that a small spc gets spcProblem's explanation, which
    // names the interpolation degree.
    if (!readInt(argv[13], "spc", INT_MIN, INT_MAX, o.slicesPerChunk, why)) return refuse(why);
    for (int i = 14; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--labels") o.labels = true;
        else if (word == "-v") o.verbose = true;
    }
    return true;
}

std::string spcProblem(const Options &o) {
    // The cubic needs two slices on each side of a location, the others one. With degree 3, spc=3
    // is refused and spc=4 passes.
    int needed = o.degree[2] == 3 ? 4 : 2;
    if (o.slicesPerChunk >= needed) return {};
    return "regridder: spc=" + std::to_string(o.slicesPerChunk) + " is too small: " +
           (o.degree[2] == 3 ? std::string("cubic") : std::string(o.degree[2] == 0 ? "nearest" : "linear")) +
           " interpolation along z needs at least " + std::to_string(needed) + " slices per chunk.";
}

void printUsage(std::ostream &out) {
    out << "\n"
        << "usage (master): \n"
        << "  mpirun C -v -s n0 ./regridder.exe input output mode p1 p2 p3 mb m1 m2 m3 spc \n"
        << "where: \n"
        << "  \n"
        << "  input : name of the input file \n"
        << "  output: name of the ouput file \n"
        << "  mode  : 0=foreground execution, 1=background execution \n"
        << "  p1    : pixel size along X1 (Ox) \n"
        << "  p2    : pixel size along X2 (Oy) \n"
        << "  p3    : pixel size along X3 (Oz) \n"
        << "  mb    : method for distance map calculation (any value for grey scenes): \n"
        << "          0=city block, 1=chamfer \n"
        << "  m1    : method along X1 (Ox) : 0=nearest neighbor, 1=linear, 2=cubic \n"
        << "  m2    : method along X2 (Oy) : 0=nearest neighbor, 1=linear, 2=cubic \n"
        << "  m3    : method along X3 (Oz) : 0=nearest neighbor, 1=linear, 2=cubic \n"
        << "  I1,F1\t: on first volume interpolate between slices I1 and F1 \n"
        << "  spc   : slices-per-chunk \n"
        << "  --labels (after spc): the 8- or 16-bit input holds labels; each label is resampled \n"
        << "          shape-based through its own distance map (mb), every output voxel taking \n"
        << "          the label most inside, the lower label on a tie \n"
        << "  \n"
        << "example: mpirun C -v -s n0 ./regridder.exe child0.IM0 junk.IM0 0 0.5 0.5 0.5 0 2 2 2 10 \n"
        << "  \n"
        << "\n"
        << std::endl;
}

void printSettings(std::ostream &out, const Options &o) {
    out << "spc=" << o.slicesPerChunk << std::endl;
    // Degrees appear as kernel codes, so a cubic axis chosen with 2 prints as 3.
    out << "desired spacing=(" << o.p1 << "," << o.p2 << "," << o.p3 << "), "
        << "degrees=(" << o.degree[0] << "," << o.degree[1] << "," << o.degree[2] << "), "
        << "spc=" << o.slicesPerChunk << std::endl;
}

bool outputExtent(int count, float inSize, float outSize, int &extent) {
    // The ratio is formed first, in floats; regrouping the product could round differently and
    // change the extent. For 10 voxels of 1.0 resampled to 0.75, 13.33 is cut to 13.
    float value = static_cast<float>(count) * (inSize / outSize);
    // The negated comparisons also refuse NaN, and the range makes the cast below well defined. On
    // failure extent is left untouched.
    if (!(value >= 1.0f) || !(value < 32768.0f)) return false;
    extent = static_cast<int>(value);
    return true;
}

// Input 0, 1, 2, 3 with p3=1.5 gives 0, 1.5, 3; the last input location is included when a step
// lands on it. Empty input succeeds with no locations. After a failure, out may hold a partial
// list.
bool computeOutputLocations(const std::vector<float> &in, float p3, std::vector<float> &out, std::string &why) {
    out.clear();
    if (in.empty()) return true;
    float last = in.back();
    float l = in.front();
    while (l <= last) {
        // Tested before the push, so exactly 32767 locations still succeed and the next one is
        // refused.
        if (out.size() >= 32767) {
            why = "regridder: p3=" + std::to_string(p3) +
                  " gives more than 32767 output slices, more than the output header can hold.";
            return false;
        }
        out.push_back(l);
        float next = l + p3;
        // Without this test a step lost to rounding would repeat the same location: in floats
        // 16777216 + 1 is again 16777216. It also refuses a zero or negative p3, and it runs after
        // the final location too, so even a single input slice needs a p3 that advances.
        if (next <= l) {
            why = "regridder: p3 is too small to advance the slice location " + std::to_string(l) +
                  " in single precision.";
            return false;
        }
        l = next;
    }
    return true;
}

}  // namespace regrid
