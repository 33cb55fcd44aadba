// guard.h - orvelan's job lives no longer than orvelan: every program runs
// behind a small exec step (orvelan-guard exec) that asks the kernel to kill
// it when orvelan dies, however it dies (kill -9 included), and a keeper
// process (orvelan-guard keep), started with orvelan, removes the job's
// working directory and the staged outputs once orvelan is gone without
// having done so itself.
#ifndef FRONTDOOR_GUARD_H
#define FRONTDOOR_GUARD_H

#include <string>
#include <vector>

namespace orvelan {

// The directory of the running orvelan program (where the suite's programs are).
std::string programDirectory();

// The path of orvelan-guard beside the running program.
std::string guardPath();

// The argument vector that runs `argv` behind the exec step: the program
// replaces the step, keeping its process id, and receives SIGKILL when the
// process that started it (this one) ends.
std::vector<std::string> guardedArgv(const std::vector<std::string> &argv);

// The keeper of one job's files. While it lives, the paths given to
// removeOnDeath are removed (directories with everything in them, no link
// followed) should this process end without calling forget on them; the
// keeper ends by itself when this process does.
class Keeper {
public:
    Keeper() = default;
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;
    ~Keeper();    // the keeper ends; what is still listed is removed

    // Starts the keeper. Throws ConvertError when it cannot be started.
    void start();
    void removeOnDeath(const std::string &path);
    void forget(const std::string &path);
    // The keeper's process id, -1 before start.
    int pid() const { return pid_; }

private:
    void send(char what, const std::string &path);
    int pipe_ = -1;
    int pid_ = -1;
};

// This process's keeper (started by main before a subcommand runs).
Keeper &keeper();

// Has the keeper remove the temporaries and private directories of the
// outputs staged from now on, should this process die before it commits or
// abandons them.
void keepStagedOutputs();

// The keeper's side (kept apart for the tests): reads the requests of
// orvelan from `fd` until it is closed, then removes what is still listed,
// retrying for up to `patienceSeconds` while a program of the dying job may
// still be writing into it. Returns the paths it could not remove.
std::vector<std::string> keepUntilClosed(int fd, double patienceSeconds);

}  // namespace orvelan

#endif
