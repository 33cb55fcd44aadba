/*
 * Ties the life of a job's programs and files to this process. Command lines get a helper and this
 * process's id put in front, and the paths of temporary files go as '+' and '-' lines down a pipe
 * to a second helper process. That process learns of this one's end by end-of-file on the pipe,
 * whatever the cause, and keepUntilClosed then deletes what is still listed. Keeper::start has to
 * come before the first path is sent, since send drops requests while there is no pipe.
 */
#include "guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "convert_kernels.h"
#include "staged_outputs.h"

extern char **environ;

namespace orvelan {

std::string programDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw im0::ConvertError("cannot find the directory of the orvelan program");
    // readlink writes no terminating zero; the byte held back from its size leaves room for this
    // one.
    buffer[n] = '\0';
    std::string self = buffer;
    return self.substr(0, self.rfind('/'));
}

std::string guardPath() { return programDirectory() + "/orvelan-guard"; }

std::vector<std::string> guardedArgv(const std::vector<std::string> &argv) {
    // The exec step compares this id with its own parent's and gives up when they differ, which is
    // how it notices that this process has already gone.
    std::vector<std::string> guarded = {guardPath(), "exec", std::to_string(getpid())};
    guarded.insert(guarded.end(), argv.begin(), argv.end());
    return guarded;
}

Keeper::~Keeper() {
    if (pipe_ < 0) return;
    // End-of-file makes the keeper remove what is still listed and exit, so the wait below can
    // last as long as its retries do.
    close(pipe_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void Keeper::start() {
    std::string path = guardPath();
    int fds[2];
    // Both ends close on exec: a program that inherited the write end would hold the pipe open
    // after this process died, and the keeper would wait on.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw im0::ConvertError(std::string("cannot create a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A process group of its own: a Ctrl-C at the terminal is for orvelan,
    // which then cleans up by itself; the keeper stays for a kill -9.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> words = {path, "keep"};
    char *argv[] = {&words[0][0], &words[1][0], nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        throw im0::ConvertError(path + ": cannot start: " + std::strerror(rc));
    }
    // Set only after a good start, so that the destructor has nothing to close or wait for after a
    // failed one.
    pipe_ = fds[1];
    pid_ = pid;
}

void Keeper::send(char what, const std::string &path) {
    // A newline would split one path into two requests, so such a path is not sent.
    if (pipe_ < 0 || path.empty() || path.find('\n') != std::string::npos) return;
    std::string line = std::string(1, what) + path + "\n";
    // Requests are far shorter than PIPE_BUF: each arrives whole.
    while (write(pipe_, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

void Keeper::removeOnDeath(const std::string &path) { send('+', path); }

void Keeper::forget(const std::string &path) { send('-', path); }

Keeper &keeper() {
    static Keeper one;
    return one;
}

namespace {

// A file staged under a temporary name or a private directory of a
// several-file output (a nameless temporary needs nothing), by its absolute path.
void observeStaged(const std::string &path, bool occupied) {
    const std::string marker = ".orvelan-tmp-";
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(marker) == std::string::npos) return;
    std::string absolute = path;
    // keepUntilClosed ignores a path that does not begin with '/', so a relative one is completed
    // here.
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return;
        absolute = std::string(cwd) + "/" + path;
    }
    if (occupied) keeper().removeOnDeath(absolute);
    else keeper().forget(absolute);
}

}  // namespace

void keepStagedOutputs() { im0::setStagingObserver(observeStaged); }

std::vector<std::string> keepUntilClosed(int fd, double patienceSeconds) {
    std::set<std::string> listed;
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        // A read may end inside a line; the rest waits in pending. Of "+/a\n+/b" only /a is listed
        // until the next newline comes.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.size() < 2 || line[1] != '/') continue;   // absolute paths only
            if (line[0] == '+') listed.insert(line.substr(1));
            else if (line[0] == '-') listed.erase(line.substr(1));
        }
    }
    // The job's programs die with orvelan, but a master may still be
    // writing for a moment after: what reappears is removed again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(patienceSeconds);
    // The deadline is looked at after a pass, so one pass is made even with no patience at all.
    // Each pass goes over the full list, not only over what was left.
    for (;;) {
        std::vector<std::string> left;
        for (const std::string &path : listed) {
            im0::removeTree(path);
            struct stat st;
            // lstat, so that a link whose target is gone still counts as present.
            if (lstat(path.c_str(), &st) == 0) left.push_back(path);
        }
        if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace orvelan
