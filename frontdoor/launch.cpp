#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <regex>
#include <vector>

#include "convert_kernels.h"
#include "guard.h"
#include "teardown_watchdog.h"

extern char **environ;

namespace orvelan {

namespace {

// Written by the handler and polled by runProgram. Nothing resets it, so after one signal a later
// runProgram call stops its program on the first pass of the loop.
volatile sig_atomic_t gotSignal = 0;

// A signal asks the work to stop in order: the conversions' loops and the
// wait for a program look for it. Work that does not look (a library's
// read or write of a large image, a teardown that hangs) is ended one
// second later, or at a second signal, with the interrupt line and no
// clean-up of its own: the keeper removes the staged outputs and the
// working directory, and the exec step takes the program down.
constexpr unsigned stopPatienceSeconds = 1;
char interruptLine[256] = "orvelan: interrupted\n";
size_t interruptLineLength = std::strlen(interruptLine);

// Standard error as it was at the start: a writer may have it pointed at
// /dev/null for a while when the signal comes.
int interruptErrorFd = 2;

[[noreturn]] void endNow() {
    ssize_t ignored = write(interruptErrorFd, interruptLine, interruptLineLength);
    (void)ignored;
    _exit(1);
}

void onSignal(int sig) {
    if (gotSignal) endNow();
    gotSignal = sig;
    im0::requestStop();
    alarm(stopPatienceSeconds);
}

void onAlarm(int) { endNow(); }

// A case-insensitive substring test, not a whole-word one: "Errors: 3" matches "error". The word
// must be given in lower case, since only the line is lowered.
bool hasWord(const std::string &line, const char *word) {
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// Lines of the MPI launcher itself, around a failed rank.
bool launcherBanner(const std::string &line) {
    return line.find("=====") != std::string::npos || line.find("BAD TERMINATION") != std::string::npos ||
           line.find("PID ") == 0 || line.find("RUNNING AT") != std::string::npos ||
           line.find("EXIT CODE") != std::string::npos || line.find("CLEANING UP") != std::string::npos ||
           line.find("YOUR APPLICATION") != std::string::npos || line.find("This typically refers") == 0 ||
           line.find("Please see the FAQ page") == 0 || line.find("Abort(") == 0 || line.find("[cli_") == 0 || line.find("application called MPI_Abort") == 0;
}

// One output pipe of the child. fd is -1 once closed, and pending holds the text read since the
// last newline.
struct Stream {
    int fd;
    bool fromStderr;
    std::string pending;
};

// The processes whose parent is this one, from /proc, but for the keeper,
// which must outlive every job of this process.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (!proc) return children;
    const pid_t self = getpid();
    while (dirent *e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string statPath = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = std::fopen(statPath.c_str(), "r");
        if (!f) continue;
        char line[512];
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // "pid (comm) state ppid ...": the name may hold spaces, so read after its ')'.
        const char *close = std::strrchr(line, ')');
        char state = 0;
        int parent = 0;
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (close && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == self &&
            pid != keeper().pid())
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The launcher's helpers live in process groups of their own, and a launcher
// stopped early (a signal during its start, the time limit) can leave them and
// their ranks behind. As the subreaper of the job, this process inherits every
// such orphan: once the launcher has ended, whatever is still there is ended too.
void endLeftovers() {
    // Killing a process hands its own children to this one, so they appear only in the next round.
    // The count bounds the rounds.
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left = ownChildren();
        if (left.empty()) return;
        for (pid_t p : left) kill(p, SIGKILL);
        // Reaping is needed as well as killing: an unreaped zombie stays in /proc with this parent
        // and would be found again.
        for (pid_t p : left) waitpid(p, nullptr, 0);
    }
}

}  // namespace

void ErrorLineTracker::feed(const std::string &line, bool fromStderr) {
    static const std::regex pidAt(R"(PID (\d+) RUNNING AT (\S+))"), exitCode(R"(EXIT CODE: (\d+))"),
        exitString(R"(EXIT STRING: (.*\S))"), hello(R"(^\s*(?:master|slave) (\d+): (\S+): hello$)"),
        ended(R"(^master 0: elapsed time=|^Total computation last:)");
    std::smatch m;
    if (std::regex_search(line, m, pidAt) && bannerHost_.empty()) {
        bannerPid_ = m[1];
        bannerHost_ = m[2];
    } else if (std::regex_search(line, m, exitCode) && bannerExitCode_.empty()) {
        bannerExitCode_ = m[1];
    } else if (std::regex_search(line, m, exitString) && bannerExitString_.empty()) {
        bannerExitString_ = m[1];
    } else if (std::regex_search(line, m, hello)) {
        ranksOnHost_[m[2]].push_back(std::stoi(m[1]));
    } else if (std::regex_search(line, ended)) {
        workEnded_ = true;
    }
    if (line.find(teardownCutText) != std::string::npos) {
        ++teardownCuts_;
        return;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos || launcherBanner(line)) return;
    if (line.compare(0, 9, "[mpiexec@") == 0 || line.compare(0, 7, "[proxy:") == 0) {
        if (fromStderr) lastStderr_ = line;
        last_ = line;
        return;
    }
    if (!program_.empty() && line.compare(0, program_.size() + 1, program_ + ":") == 0) lastOwn_ = line;
    if (hasWord(line, "error") || hasWord(line, "cannot") || hasWord(line, "can't") || hasWord(line, "could not") ||
        hasWord(line, "not enough") || hasWord(line, "needs"))
        lastError_ = line;
    if (fromStderr) lastStderr_ = line;
    last_ = line;
}

std::string ErrorLineTracker::bannerSummary() const {
    if (bannerHost_.empty()) return std::string();
    std::string who = "a process";
    auto ranks = ranksOnHost_.find(bannerHost_);
    if (ranks != ranksOnHost_.end() && ranks->second.size() == 1) who = "rank " + std::to_string(ranks->second[0]);
    std::string text = who + " (PID " + bannerPid_ + ") on " + bannerHost_;
    static const std::regex signalled(R"(^(.*) \(signal (\d+)\)$)");
    std::smatch m;
    if (std::regex_match(bannerExitString_, m, signalled))
        return text + " was killed by signal " + m[2].str() + " (" + m[1].str() + ")";
    if (!bannerExitCode_.empty()) return text + " ended with exit code " + bannerExitCode_;
    return text + " ended";
}

std::string ErrorLineTracker::line() const {
    if (!lastOwn_.empty()) return lastOwn_;
    if (!lastError_.empty()) return lastError_;
    if (!bannerHost_.empty()) return bannerSummary();
    if (!lastStderr_.empty()) return lastStderr_;
    return last_;
}

void catchInterrupts(const std::string &name) {
    int n = std::snprintf(interruptLine, sizeof interruptLine, "%s: interrupted\n", name.c_str());
    interruptLineLength = n > 0 ? std::min(static_cast<size_t>(n), sizeof interruptLine - 1) : 0;
    int copy = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (copy >= 0) interruptErrorFd = copy;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // Without SA_RESTART: a blocking open or read returns at the signal.
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    // A closed pipe on our output (orvelan ... | head) must not end the run
    // before it has removed its temporaries: the write fails instead.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return gotSignal != 0; }

namespace {

// The child's environment: ours with the launch's entries replaced or
// added, in the order of their names.
std::vector<std::string> childEnvironment(const Launch &launch) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry;
    }
    for (const std::string &entry : launch.environment) env[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> entries;
    for (auto &kv : env) entries.push_back(kv.second);
    return entries;
}

std::vector<char *> pointersTo(const std::vector<std::string> &words) {
    std::vector<char *> pointers;
    for (const std::string &w : words) pointers.push_back(const_cast<char *>(w.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program in a process group of its own (so that the whole job
// can be signalled), standard input from /dev/null, standard output and
// error on two pipes whose read ends come back in *outFd and *errFd.
pid_t spawnProgram(const Launch &launch, int *outFd, int *errFd) {
    const std::vector<std::string> environment = childEnvironment(launch);
    std::vector<char *> envp = pointersTo(environment);
    std::vector<char *> argv = pointersTo(launch.argv);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw im0::ConvertError(std::string("cannot create a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!launch.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, launch.workingDirectory.c_str());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw im0::ConvertError(launch.argv[0] + ": cannot start: " + std::strerror(rc));
    }
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

// A running job: its process group, how far it has been told to stop, and
// what becomes of the run.
struct RunningJob {
    pid_t pid;
    int stopStage = 0;  // 1: SIGTERM sent, 2: SIGKILL sent
    std::chrono::steady_clock::time_point stopAt;
    Finished done;
};

// A signal, or the time limit: SIGTERM to the whole job, SIGKILL five
// seconds later if it is still there.
void stopWhenAsked(const Launch &launch, RunningJob &job, std::chrono::steady_clock::time_point now, double elapsed) {
    bool overTime = launch.timeLimit > 0 && elapsed > launch.timeLimit;
    if (job.stopStage == 0 && (gotSignal || overTime)) {
        job.done.interrupted = gotSignal != 0;
        job.done.timedOut = !job.done.interrupted;
        kill(-job.pid, SIGTERM);
        job.stopStage = 1;
        job.stopAt = now;
    } else if (job.stopStage == 1 && now - job.stopAt > std::chrono::seconds(5)) {
        kill(-job.pid, SIGKILL);
        job.stopStage = 2;
    }
}

// Reads what is there of a stream and hands on each whole line (without a
// trailing CR); at its end the unfinished last line too. False when the
// stream has ended (and is closed).
template <typename Emit>
bool readLines(Stream &s, const Emit &emit) {
    char buffer[8192];
    ssize_t n = read(s.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        if (!s.pending.empty()) emit(s.pending, s.fromStderr);
        s.pending.clear();
        close(s.fd);
        s.fd = -1;
        return false;
    }
    s.pending.append(buffer, static_cast<size_t>(n));
    size_t nl;
    while ((nl = s.pending.find('\n')) != std::string::npos) {
        std::string line = s.pending.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.pending.erase(0, nl + 1);
        emit(line, s.fromStderr);
    }
    return true;
}

// Relays the job's two streams line by line until both end, stopping the
// job when asked and ticking about every half second.
void relayOutput(const Launch &launch, RunningJob &job, int outFd, int errFd, ErrorLineTracker &errors) {
    Stream streams[2] = {{outFd, false, {}}, {errFd, true, {}}};
    int open = 2;
    const auto start = std::chrono::steady_clock::now();
    auto lastTick = start;
    job.stopAt = start;
    auto emit = [&](const std::string &line, bool fromStderr) {
        if (launch.log) std::fprintf(launch.log, "%s\n", line.c_str());
        if (launch.echo) std::fprintf(stderr, "%s\n", line.c_str());
        errors.feed(line, fromStderr);
        if (launch.onLine) launch.onLine(line, fromStderr);
    };
    while (open > 0) {
        pollfd fds[2];
        int count = 0;
        for (Stream &s : streams)
            if (s.fd >= 0) fds[count++] = {s.fd, POLLIN, 0};
        int ready = poll(fds, count, 250);
        auto now = std::chrono::steady_clock::now();
        stopWhenAsked(launch, job, now, std::chrono::duration<double>(now - start).count());
        if (ready > 0) {
            for (int i = 0; i < count; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Stream *s = fds[i].fd == streams[0].fd ? &streams[0] : &streams[1];
                if (!readLines(*s, emit)) --open;
            }
        }
        if (launch.onTick && now - lastTick > std::chrono::milliseconds(500)) {
            lastTick = now;
            launch.onTick();
        }
    }
}

// Waits for the job's first process; a signal meanwhile stops the job.
int waitForJob(RunningJob &job) {
    int status = 0;
    while (waitpid(job.pid, &status, 0) < 0) {
        if (errno != EINTR) break;
        if (gotSignal && job.stopStage == 0) {
            kill(-job.pid, SIGTERM);
            job.stopStage = 1;
            job.done.interrupted = true;
        }
    }
    return status;
}

}  // namespace

Finished runProgram(const Launch &launch) {
    int outFd = -1, errFd = -1;
    RunningJob job;
    job.pid = spawnProgram(launch, &outFd, &errFd);
    ErrorLineTracker errors(launch.program);
    relayOutput(launch, job, outFd, errFd, errors);
    int status = waitForJob(job);
    endLeftovers();
    if (launch.log) std::fflush(launch.log);
    job.done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    job.done.errorLine = errors.line();
    job.done.workEnded = errors.workEnded();
    job.done.teardownCuts = errors.teardownCuts();
    return job.done;
}

}  // namespace orvelan
