#include "options.h"

#include <cstdio>
#include <ostream>

namespace regrid {

namespace {
bool readDouble(const char *text, float &value) {
    double d;
    if (std::sscanf(text, "%lf", &d) != 1) return false;
    value = static_cast<float>(d);
    return true;
}
bool readInt(const char *text, int &value) { return std::sscanf(text, "%d", &value) == 1; }
bool readMethod(const char *text, int &degree) {
    int m;
    if (!readInt(text, m) || m < 0 || m > 2) return false;
    degree = m == 2 ? 3 : m;
    return true;
}
}  // namespace

bool parseCommandLine(int argc, char **argv, Options &o) {
    int count = argc - 1;
    if (count < 6) return false;
    o.input = argv[1];
    o.output = argv[2];
    if (!readDouble(argv[4], o.p1) || !readDouble(argv[5], o.p2) || !readDouble(argv[6], o.p3)) return false;
    // A non-positive size gives no grid, and a NaN would never end the location loop.
    if (!(o.p1 > 0.0f) || !(o.p2 > 0.0f) || !(o.p3 > 0.0f)) return false;
    if (count < 7 || !readInt(argv[7], o.mb) || (o.mb != 0 && o.mb != 1)) return false;
    if (count < 10) return false;
    for (int a = 0; a < 3; ++a)
        if (!readMethod(argv[8 + a], o.degree[a])) return false;
    if (count < 13 || !readInt(argv[13], o.slicesPerChunk)) return false;
    return true;
}

std::string spcProblem(const Options &o) {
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
        << "  \n"
        << "example: mpirun C -v -s n0 ./regridder.exe child0.IM0 junk.IM0 0 0.5 0.5 0.5 0 2 2 2 10 \n"
        << "  \n"
        << "\n"
        << std::endl;
}

void printSettings(std::ostream &out, const Options &o) {
    out << "spc=" << o.slicesPerChunk << std::endl;
    out << "desired spacing=(" << o.p1 << "," << o.p2 << "," << o.p3 << "), "
        << "degrees=(" << o.degree[0] << "," << o.degree[1] << "," << o.degree[2] << "), "
        << "spc=" << o.slicesPerChunk << std::endl;
}

bool outputExtent(int count, float inSize, float outSize, int &extent) {
    float value = static_cast<float>(count) * (inSize / outSize);
    if (!(value >= 1.0f) || !(value < 32768.0f)) return false;
    extent = static_cast<int>(value);
    return true;
}

bool computeOutputLocations(const std::vector<float> &in, float p3, std::vector<float> &out, std::string &why) {
    out.clear();
    if (in.empty()) return true;
    float last = in.back();
    float l = in.front();
    while (l <= last) {
        if (out.size() >= 32767) {
            why = "regridder: p3=" + std::to_string(p3) +
                  " gives more than 32767 output slices, more than the output header can hold.";
            return false;
        }
        out.push_back(l);
        float next = l + p3;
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
