/*
 * Refuses a bad hosts file with a message that says where it is wrong, and counts the cores this
 * process may use. checkHostsFile looks at the file's type and size, reads it into memory and
 * hands the text to hostsTextProblem, which goes line by line and has entryProblem judge the first
 * word of each. Both of these answer with text, empty for no problem, and leave the throwing to
 * checkHostsFile.
 */
#include "hosts_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "convert_kernels.h"

namespace orvelan {

namespace {

constexpr long maxHostsBytes = 1 << 20;

bool hostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

// What is wrong with one line's first word, or "".
std::string entryProblem(const std::string &entry) {
    size_t colon = entry.find(':');
    // Without a ':' colon is npos, and substr takes the whole word as the host.
    std::string host = entry.substr(0, colon);
    if (host.empty()) return "no host name before the ':'";
    for (char c : host)
        if (!hostChar(c)) return "a host name holds letters, digits, '.', '-' and '_' only";
    if (colon == std::string::npos) return "";
    std::string count = entry.substr(colon + 1);
    // Five digits at most keep stol from overflowing: 65536 gets as far as the range test, 123456
    // does not.
    bool digits = !count.empty() && count.size() <= 5;
    for (char c : count) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits || std::stol(count) < 1 || std::stol(count) > 65535)
        return "the count is not a whole number from 1 to 65535";
    return "";
}

}  // namespace

std::string hostsTextProblem(const std::string &text) {
    std::istringstream lines(text);
    std::string line;
    int hosts = 0;
    for (int number = 1; std::getline(lines, line); ++number) {
        // Tab and carriage return pass, so that lines ending in CR LF are read: the word reader
        // below skips both as white space.
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
                return "line " + std::to_string(number) + ": not text (a control byte)";
        // Taken before the comment is cut off, so that the message shows the line as it was
        // written.
        std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string entry;
        if (!(words >> entry)) continue;
        std::string problem = entryProblem(entry);
        // Stops at the first problem. "NAME=" with no value passes, "=VALUE" does not.
        for (std::string word; problem.empty() && words >> word;)
            if (word.find('=') == std::string::npos || word[0] == '=')
                problem = "after the host only NAME=VALUE words of the launcher";
        if (!problem.empty()) return "line " + std::to_string(number) + ": '" + shown + "': " + problem;
        ++hosts;
    }
    return hosts == 0 ? "no host in the file" : "";
}

void checkHostsFile(const std::string &path) {
    const std::string what = "--hosts " + path + ": ";
    // Looked at before it is opened: opening a pipe would wait for a writer.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw im0::ConvertError(what + "cannot read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw im0::ConvertError(what + "not a file of host names (" +
                                                      (S_ISDIR(st.st_mode) ? "a directory" : "a device or pipe") + ")");
    if (st.st_size > maxHostsBytes) throw im0::ConvertError(what + "larger than a hosts file can be (1 MiB)");
    // O_NONBLOCK keeps the open from waiting should the name have come to mean a pipe since the
    // stat.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw im0::ConvertError(what + "cannot read: " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    ssize_t n;
    // The bound holds for a file that grows after the stat, too: at most one buffer more than 1
    // MiB is taken in.
    while (text.size() <= static_cast<size_t>(maxHostsBytes) && (n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            int e = errno;
            close(fd);
            throw im0::ConvertError(what + "cannot read: " + std::strerror(e));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    std::string problem = hostsTextProblem(text);
    if (!problem.empty()) throw im0::ConvertError(what + problem);
}

int machineCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails where the kernel's mask is larger than cpu_set_t. hardware_concurrency then
    // answers, and its 0 for "unknown" becomes 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

}  // namespace orvelan
