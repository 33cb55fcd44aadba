// memory_fit.h - how much memory a process of a job may still take, and
// whether a job's processes fit the hosts they run on. Free of MPI: the
// frame gathers each process's reading, the masters decide with it.
#ifndef MPIFRAME_MEMORY_FIT_H
#define MPIFRAME_MEMORY_FIT_H

#include <cstdint>
#include <string>
#include <vector>

namespace memfit {

// Bytes this process may still allocate before the system or its memory
// cgroup refuses: MemAvailable of <root>/proc/meminfo, lowered to what the
// memory cgroups of the process leave (cgroup v1: memory.limit_in_bytes less
// memory.usage_in_bytes; v2: memory.max less memory.current; each less its
// reclaimable file pages) for its cgroup and every ancestor up to the
// controller's mount. ORVELAN_MEMORY_LIMIT (a whole number of bytes, when
// set) lowers it further. -1 when nothing can be read. `root` is "" for the
// running system; tests give a directory laid out like it.
int64_t usableMemory(const std::string &root = "");

// The value of ORVELAN_MEMORY_LIMIT: -1 when unset; -2 when set to anything
// but a positive whole number of bytes.
int64_t memoryLimitSetting();

// The line for an ORVELAN_MEMORY_LIMIT set to anything but a positive whole
// number of bytes ("ORVELAN_MEMORY_LIMIT=1G: give the memory ..."); empty
// when it is unset or sound.
std::string memoryLimitSettingFault();

// This machine's boot id (/proc/sys/kernel/random/boot_id), empty when
// unknown: two hosts of the same name on two machines differ in it.
std::string bootId();

// One process of a job: the host it runs on (processes share a host when
// both its name and its machine's boot id agree), what it may still
// allocate there (-1 unknown) and what its share of the job needs.
struct ProcessShare {
    std::string host;
    int64_t usable = -1;
    int64_t need = 0;
    std::string machine;  // the boot id
};

// What a job needs, to size the advice when it does not fit: the master's
// share (which does not shrink with more processes), the slaves' work that
// divides among them, and what each slave needs beside its part of it.
struct JobShape {
    int64_t master = 0;
    int64_t divided = 0;
    int64_t perSlave = 0;
};

// Empty when every host's processes (shares[rank], rank 0 the master; hosts
// told apart by name) fit what the host has: the sum of their needs at most
// the smallest reading among them. Otherwise one line (without "ERROR: ")
// naming the first host that is short, what its processes need and what it
// has, and how many hosts with as much as the smallest of the job's hosts
// the job would need, or that the master alone needs more than its host has.
std::string checkJobFits(const std::vector<ProcessShare> &shares, const JobShape &shape);

// "<n> MB" of a byte count, rounded up to whole MB (2^20 bytes).
std::string megabytes(int64_t bytes);

}  // namespace memfit

#endif
