/*
 * Charges the time between marks to named phases and writes the totals as one line. Each mark both
 * closes one interval and starts the next, so time after the last mark appears in no phase.
 */
#include "phase_log.h"

#include <cstdio>
#include <cstdlib>

PhaseLog::PhaseLog(const char *name) : program(name) {
    const char *path = std::getenv("ORVELAN_PHASE_LOG");
    // An empty value counts as unset.
    enabled = path && *path;
    last = std::chrono::steady_clock::now();
}

void PhaseLog::mark(const char *phase) {
    if (!enabled) return;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    // A phase marked again adds to its first entry, which keeps the order of first occurrence.
    for (Entry &e : entries)
        if (e.name == phase) {
            e.seconds += seconds;
            return;
        }
    entries.push_back(Entry{phase, seconds});
}

void PhaseLog::write(int processes) {
    if (!enabled || written) return;
    // Set before the file is opened, so a failed open is not tried again by a later call.
    written = true;
    const char *path = std::getenv("ORVELAN_PHASE_LOG");
    std::string line = program + " processes=" + std::to_string(processes);
    char field[64];
    for (const Entry &e : entries) {
        std::snprintf(field, sizeof field, " %s=%.3f", e.name.c_str(), e.seconds);
        line += field;
    }
    line += '\n';
    if (FILE *fp = std::fopen(path, "a")) {
        std::fwrite(line.data(), 1, line.size(), fp);
        std::fclose(fp);
    }
}
