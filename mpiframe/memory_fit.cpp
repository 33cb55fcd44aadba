#include "memory_fit.h"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace memfit {

namespace {

constexpr int64_t unknown = -1;

// The first whole number of a one-line file ("max" and missing files: unknown).
int64_t readNumber(const std::string &path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return unknown;
    errno = 0;
    const unsigned long long v = std::strtoull(word.c_str(), nullptr, 10);
    if (errno != 0 || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return unknown;
    return static_cast<int64_t>(v);
}

// The value of `key` (a line "key value") in a stat file such as memory.stat.
int64_t statValue(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    std::string k;
    int64_t v = 0;
    while (in >> k >> v)
        if (k == key) return v;
    return 0;
}

// MemAvailable of a meminfo file, in bytes.
int64_t memAvailable(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 13, "MemAvailable:") != 0) continue;
        std::istringstream fields(line.substr(13));
        int64_t kb = 0;
        if (fields >> kb) return kb * 1024;
    }
    return unknown;
}

// Room left under one cgroup directory's limit, or unknown when it sets none.
int64_t roomIn(const std::string &dir, bool v2) {
    // A limit at or above 2^62 is the kernel's "no limit".
    const int64_t limit = readNumber(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (limit < 0 || limit >= (int64_t{1} << 62)) return unknown;
    const int64_t used = readNumber(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    // Clean file pages count as used but are given back on demand.
    const int64_t reclaimable = statValue(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
    const int64_t taken = std::max<int64_t>(0, (used < 0 ? 0 : used) - reclaimable);
    return std::max<int64_t>(0, limit - taken);
}

// The smaller of two readings, an unknown one not counting.
int64_t lower(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// The least room under the cgroup at `path` below `mount` and its ancestors.
// A path that does not exist below the mount (a cgroup namespace shows the
// process's own cgroup as the root) counts from the mount itself.
int64_t roomAlong(const std::string &mount, std::string path, bool v2) {
    int64_t room = unknown;
    if (!std::ifstream(mount + path + (v2 ? "/memory.max" : "/memory.limit_in_bytes"))) path = "/";
    for (;;) {
        room = lower(room, roomIn(mount + (path == "/" ? "" : path), v2));
        if (path == "/" || path.empty()) break;
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return room;
}

}  // namespace

int64_t memoryLimitSetting() {
    const char *text = std::getenv("ORVELAN_MEMORY_LIMIT");
    if (!text) return unknown;
    const std::string s(text);
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return -2;
    const int64_t v = std::strtoll(s.c_str(), nullptr, 10);
    return v > 0 ? v : -2;
}

std::string memoryLimitSettingFault() {
    if (memoryLimitSetting() != -2) return std::string();
    return std::string("ORVELAN_MEMORY_LIMIT=") + std::getenv("ORVELAN_MEMORY_LIMIT") +
           ": give the memory a process may use as a whole number of bytes.";
}

int64_t usableMemory(const std::string &root) {
    int64_t room = memAvailable(root + "/proc/meminfo");
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "id:controllers:path"; v2 has id 0 and no controllers.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        const std::string path = line.substr(b + 1);
        if (controllers.find(",memory,") != std::string::npos)
            room = lower(room, roomAlong(root + "/sys/fs/cgroup/memory", path, false));
        else if (line.compare(0, 3, "0::") == 0) {
            // The unified hierarchy: at the mount root, or under unified/ beside v1.
            const std::string mount = std::ifstream(root + "/sys/fs/cgroup/cgroup.controllers")
                                          ? root + "/sys/fs/cgroup"
                                          : root + "/sys/fs/cgroup/unified";
            room = lower(room, roomAlong(mount, path, true));
        }
    }
    const int64_t set = memoryLimitSetting();
    if (set > 0) room = lower(room, set);
    return room;
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return id;
}

std::string megabytes(int64_t bytes) {
    const int64_t mb = (std::max<int64_t>(bytes, 0) + (1 << 20) - 1) >> 20;
    return std::to_string(mb) + " MB";
}

std::string checkJobFits(const std::vector<ProcessShare> &shares, const JobShape &shape) {
    if (shares.empty()) return std::string();
    // Each host's processes, its smallest reading and their needs, in the
    // order the hosts first appear among the ranks.
    struct Host {
        std::string name;
        int64_t usable = unknown;
        int64_t need = 0;
        int processes = 0;
    };
    std::vector<Host> hosts;
    std::map<std::string, size_t> index;
    for (const ProcessShare &s : shares) {
        const std::string key = s.machine + "\n" + s.host;
        auto found = index.find(key);
        if (found == index.end()) {
            found = index.emplace(key, hosts.size()).first;
            hosts.push_back(Host{s.host, unknown, 0, 0});
        }
        Host &h = hosts[found->second];
        h.usable = lower(h.usable, s.usable);
        h.need += s.need;
        ++h.processes;
    }
    const Host *short_ = nullptr;
    int64_t smallest = unknown;
    for (const Host &h : hosts) {
        if (h.usable >= 0 && h.need > h.usable && !short_) short_ = &h;
        smallest = lower(smallest, h.usable);
    }
    if (!short_) return std::string();

    std::ostringstream line;
    line << "host " << (short_->name.empty() ? "(unnamed)" : short_->name) << " has " << megabytes(short_->usable)
         << " of memory for this job, and its " << short_->processes
         << (short_->processes == 1 ? " process needs " : " processes need ") << megabytes(short_->need);
    const Host &first = hosts.front();
    const int slaves = static_cast<int>(shares.size()) - 1;
    if (first.usable >= 0 && shape.master > first.usable) {
        line << "; the master's share alone needs " << megabytes(shape.master)
             << ", which more processes do not make smaller: rank 0 needs a host with that much free";
        return line.str();
    }
    // Hosts like the smallest one: the master's host keeps what the master
    // leaves, each other host takes slaves up to its memory.
    const int64_t masterRoom = smallest - shape.master;
    for (int64_t h = 1; h <= 1000000; ++h) {
        const int64_t count = std::max<int64_t>(slaves, h);
        const int64_t slaveNeed = shape.divided + shape.perSlave * count;
        const int64_t perHostFixed = shape.perSlave * ((count + h - 1) / h);
        // Too many slaves a host: more hosts take fewer each, unless one
        // slave alone is more than a host has.
        if (smallest - perHostFixed <= 0) {
            if (shape.perSlave >= smallest) break;
            continue;
        }
        if (masterRoom + (h - 1) * smallest >= slaveNeed) {
            line << "; the job needs at least " << h << (h == 1 ? " host with " : " hosts with ") << megabytes(smallest)
                 << " free each (and at least " << count << " slaves spread over them)";
            return line.str();
        }
    }
    line << "; no number of hosts with " << megabytes(smallest) << " free each can hold it";
    return line.str();
}

}  // namespace memfit
