/*
 * Reads Linux's /proc to list running processes by command line, and measures or ends them. Each
 * scan is a fresh snapshot with no state kept between calls; remainingAfter repeats findProcesses
 * until its list is empty or time runs out. The resulting ProcessInfo list is what killAll signals
 * and describe prints, while cpuSeconds works from a bare pid.
 */
#include "process_watch.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace robustness {

namespace {

// A file that cannot be opened gives an empty string, not an error, so a process that ends during
// a scan simply yields no words.
std::string readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Empty words between two NULs are kept, and a last word without its NUL still counts: "a\0\0b"
// gives "a", "" and "b".
std::vector<std::string> splitNul(const std::string &bytes) {
    std::vector<std::string> words;
    std::string word;
    for (char c : bytes) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

std::vector<ProcessInfo> findProcesses(const std::string &program, const std::string &marker) {
    std::vector<ProcessInfo> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    const int self = static_cast<int>(getpid());
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes; "self" or "meminfo" leaves end on
        // a letter.
        if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
        std::string base = "/proc/" + std::string(entry->d_name);
        std::vector<std::string> argv = splitNul(readWhole(base + "/cmdline"));
        if (argv.empty()) continue;
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is
        // kept.
        std::string first = argv[0].substr(argv[0].find_last_of('/') + 1);
        if (first != program) continue;
        std::string command;
        for (const std::string &w : argv) command += (command.empty() ? "" : " ") + w;
        if (command.find(marker) == std::string::npos) continue;
        ProcessInfo info;
        info.pid = static_cast<int>(pid);
        info.command = command;
        // Matches the name only at the start of a variable; the value follows its 9 characters, so
        // "PMI_RANK=2" gives 2.
        for (const std::string &var : splitNul(readWhole(base + "/environ")))
            if (var.rfind("PMI_RANK=", 0) == 0) info.rank = std::atoi(var.c_str() + 9);
        // A zombie has an empty command line and was skipped above.
        found.push_back(info);
    }
    closedir(proc);
    return found;
}

std::vector<ProcessInfo> remainingAfter(const std::string &program, const std::string &marker, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        std::vector<ProcessInfo> left = findProcesses(program, marker);
        // The scan comes before the clock check, so even `seconds` of 0 looks once.
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

double cpuSeconds(int pid) {
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces: the fields follow its
    // last ')'. utime and stime are fields 14 and 15, the 12th and 13th after it.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 11 && fields >> field; ++i) {
    }
    if (!(fields >> utime >> stime)) return -1.0;
    // Both counts are in clock ticks: at 100 ticks a second, 250 + 50 gives 3.0.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void killAll(const std::vector<ProcessInfo> &processes) {
    // Returns without waiting for the processes to end; a failed kill does not stop the loop.
    for (const ProcessInfo &p : processes) kill(p.pid, SIGKILL);
}

std::string describe(const std::vector<ProcessInfo> &processes) {
    std::string text;
    for (const ProcessInfo &p : processes)
        text += "pid " + std::to_string(p.pid) + " (rank " + std::to_string(p.rank) + "): " + p.command + "\n";
    return text;
}

}  // namespace robustness
