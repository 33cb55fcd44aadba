#include "distmap_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace distmap {

static std::string parentDir(const std::string &path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string chooseEnvironmentDir(const std::string &exePath, const std::string &dataDir,
                                 const std::string &sourceDir, const std::string &installedDir,
                                 const std::function<bool(const std::string &)> &hasFiles) {
    if (!exePath.empty()) {
        std::string prefix = parentDir(parentDir(exePath));
        std::string beside = (prefix == "/" ? "" : prefix) + "/" + dataDir + "/orvelan/environment";
        if (hasFiles(beside)) return beside;
    }
    if (hasFiles(sourceDir)) return sourceDir;
    return installedDir;
}

static bool holdsDictionaries(const std::string &dir) {
    struct stat st;
    return ::stat((dir + "/FILES").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string executablePath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string defaultEnvironmentDir() {
    return chooseEnvironmentDir(executablePath(), DISTMAP_INSTALL_DATADIR, DISTMAP_SOURCE_ENV_DIR,
                                DISTMAP_INSTALLED_ENV_DIR, holdsDictionaries);
}

void ensureEnvironment() {
    if (std::getenv("ORVELAN_ENV")) return;
    std::string dir = defaultEnvironmentDir();
    std::cout << "ORVELAN_ENV not set! \n"
              << "setting ORVELAN_ENV to " << dir << " \n"
              << std::flush;
    ::setenv("ORVELAN_ENV", dir.c_str(), 1);
}

}  // namespace distmap
