#include "program_lines.h"

#include <cstdio>

namespace orvelan {

namespace {

const char *const largestDistanceMarker = "slabdist: the largest distance M = ";

void chunkSaved(ProgressState &p) {
    p.done++;
    p.unit = "chunks done";
}

void trackingCycle(ProgressState &p) {
    p.phase = "tracking";
    p.done++;
    p.unit = "cycles";
}

void scaleComputation(ProgressState &p) { p.phase = "scale computation"; }

void collectingConnectivity(ProgressState &p) {
    p.phase = "collecting the connectivity";
    p.done = 0;
    p.unit = "";
}

}  // namespace

const ProgramLine programLines[] = {
    // slabdist's note that an 8-bit output holds scaled distances.
    {"slabdist", largestDistanceMarker, true, nullptr},
    // regridder's master, once per chunk written: "master 0: saveWork(): done."
    {"regridder", "saveWork(): done.", false, chunkSaved},
    // fuzzyseg's master: " fast tracking <cycle>..." once per tracking cycle,
    // "Collecting scale chunk scale from node <n>..." and "Collecting chunk
    // connectivity data from node <n>..." once per slave.
    {"fuzzyseg", "fast tracking", false, trackingCycle},
    {"fuzzyseg", "Collecting scale chunk", false, scaleComputation},
    {"fuzzyseg", "Collecting chunk connectivity", false, collectingConnectivity},
};
const size_t programLineCount = sizeof programLines / sizeof programLines[0];

bool holdsMarker(const ProgramLine &row, const std::string &line) {
    return row.atStart ? line.rfind(row.marker, 0) == 0 : line.find(row.marker) != std::string::npos;
}

ProgressParser progressParserFor(const std::string &program) {
    bool any = false;
    for (size_t i = 0; i < programLineCount; ++i)
        any = any || (program == programLines[i].program && programLines[i].advance);
    if (!any) return nullptr;
    return [program](const std::string &line, ProgressState &state) {
        for (size_t i = 0; i < programLineCount; ++i) {
            const ProgramLine &row = programLines[i];
            if (program == row.program && row.advance && holdsMarker(row, line)) {
                row.advance(state);
                return;
            }
        }
    };
}

std::optional<double> slabdistLargestDistance(const std::string &line) {
    const std::string marker = largestDistanceMarker;
    double m = 0.0;
    if (line.compare(0, marker.size(), marker) != 0 || std::sscanf(line.c_str() + marker.size(), "%lf", &m) != 1)
        return std::nullopt;
    return m;
}

}  // namespace orvelan
