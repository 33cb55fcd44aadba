// orvelan-guard - orvelan's helper for a job that must not outlive it (not
// for direct use; --help and --version as every program of the suite):
//   orvelan-guard exec PARENT PROGRAM [ARGS...]
//       runs PROGRAM in its place, to be killed when process PARENT ends;
//   orvelan-guard keep
//       reads "+PATH" and "-PATH" lines on standard input until orvelan
//       closes it, then removes the paths still listed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guard.h"
#include "vprogram.h"

namespace {

const char usageText[] =
    "usage: orvelan-guard exec PARENT PROGRAM [ARGS...]   (PROGRAM in its place, killed when PARENT ends)\n"
    "       orvelan-guard keep   (removes the +PATH lines of standard input, less the -PATH ones, at its end)\n"
    "orvelan's helper, not for direct use.\n";

int usage() {
    std::fputs(usageText, stderr);
    return 2;
}

int execGuarded(char **argv) {
    char *end = nullptr;
    errno = 0;
    long parent = std::strtol(argv[2], &end, 10);
    if (errno || !end || *end || parent <= 1) return usage();
    // Asked before the check: a parent that died just before it is seen as
    // gone by the check, one that dies after it sends the signal.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        std::fprintf(stderr, "orvelan-guard: cannot ask for the parent's death signal: %s\n", std::strerror(errno));
        return 127;
    }
    if (getppid() != static_cast<pid_t>(parent)) return 128 + SIGKILL;
    execv(argv[3], argv + 3);
    std::fprintf(stderr, "orvelan-guard: %s: cannot start: %s\n", argv[3], std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("orvelan-guard (orvelan suite) %s, commit %s\n", VSuiteVersion(), VSuiteCommit());
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "exec") == 0) return execGuarded(argv);
    if (argc == 2 && std::strcmp(argv[1], "keep") == 0) {
        // The terminal's signals are for orvelan, which cleans up by itself.
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        return orvelan::keepUntilClosed(0, 30.0).empty() ? 0 : 1;
    }
    return usage();
}
