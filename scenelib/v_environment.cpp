/*
 * v_environment.cpp - the environment the programs use when ORVELAN_ENV is
 * unset or empty. The configured directories come from the build:
 * V_INSTALL_DATADIR (relative to the install prefix) and V_SOURCE_ENV_DIR.
 */
#include "venvironment.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Finds a directory with the dictionaries and puts it in ORVELAN_ENV when the variable is unset or
// empty. VUseSuiteEnvironment locates the running program, and VSuiteEnvironmentDir tries the data
// directory under its install prefix, then the source tree's. A directory counts only if it holds
// the version 1.0 scene dictionary as a regular file. The call must precede v_load_dictionary,
// which reads the variable.
bool holdsDictionaries(const std::string &dir) {
    struct stat st;
    return !dir.empty() && ::stat((dir + "/FILES/SCENE_V1.0.SPC").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string parentDir(const std::string &path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// An empty result means the path could not be resolved.
std::string resolved(const std::string &path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The running executable: /proc/self/exe, else argv0 as a path or found on PATH.
std::string executablePath(const char *argv0) {
    std::string self = resolved("/proc/self/exe");
    if (!self.empty() || !argv0 || !*argv0) return self;
    if (std::strchr(argv0, '/')) return resolved(argv0);
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::string::size_type start = 0;
    // The <= lets an empty last entry be tried too; empty entries stand for the current directory.
    while (start <= dirs.size()) {
        std::string::size_type end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
        if (::access(candidate.c_str(), X_OK) == 0) return resolved(candidate);
        start = end + 1;
    }
    return {};
}

std::string chosen;

}  // namespace

int VSuiteEnvironmentDir(const char *exe_path, char *dir, size_t size) {
    if (dir && size > 0) dir[0] = '\0';
    std::string found;
    if (exe_path && *exe_path) {
        std::string prefix = parentDir(parentDir(exe_path));
        // With the program at /opt/s/bin/tool the prefix is /opt/s. A prefix of "/" is dropped so
        // that the path does not begin with two slashes.
        std::string beside = (prefix == "/" ? "" : prefix) + "/" V_INSTALL_DATADIR "/orvelan/environment";
        if (holdsDictionaries(beside)) found = beside;
    }
    if (found.empty() && holdsDictionaries(V_SOURCE_ENV_DIR)) found = V_SOURCE_ENV_DIR;
    // A length equal to size is refused as well, since the closing NUL needs a byte.
    if (found.empty() || !dir || found.size() >= size) return 0;
    std::memcpy(dir, found.c_str(), found.size() + 1);
    return 1;
}

int VUseSuiteEnvironment(const char *argv0) {
    const char *env = std::getenv("ORVELAN_ENV");
    if (env && *env) return V_ENV_GIVEN;
    char dir[PATH_MAX];
    if (!VSuiteEnvironmentDir(executablePath(argv0).c_str(), dir, sizeof dir)) return V_ENV_NONE;
    if (::setenv("ORVELAN_ENV", dir, 1) != 0) return V_ENV_NONE;
    // Set only after setenv succeeds, so VChosenEnvironment gives NULL for a directory the user
    // supplied.
    chosen = dir;
    return V_ENV_CHOSEN;
}

const char *VChosenEnvironment(void) { return chosen.empty() ? nullptr : chosen.c_str(); }
