// distmap_environment.h - the environment directory the reader and writer
// fall back on when ORVELAN_ENV is not set.
#ifndef DISTMAP_ENVIRONMENT_H
#define DISTMAP_ENVIRONMENT_H

#include <functional>
#include <string>

namespace distmap {

// Chooses the suite's environment directory for an executable at exePath.
// An installed suite keeps it at <prefix>/<dataDir>/orvelan/environment
// beside <prefix>/bin; that one is taken when it exists (hasFiles tells
// whether a directory holds the dictionaries). Otherwise the executable runs
// from a build tree and the repository's environment (sourceDir) is taken
// when present; installedDir, the configured install location, is the last
// resort. Pure apart from hasFiles, so that each branch can be tested.
std::string chooseEnvironmentDir(const std::string &exePath, const std::string &dataDir,
                                 const std::string &sourceDir, const std::string &installedDir,
                                 const std::function<bool(const std::string &)> &hasFiles);

// The choice above for the running executable with the directories set at
// configure time.
std::string defaultEnvironmentDir();

// When ORVELAN_ENV is not set, prints the two lines
//   "ORVELAN_ENV not set! " and "setting ORVELAN_ENV to <dir> "
// on standard output and puts ORVELAN_ENV=<dir> into the process
// environment, so that the scene library finds its data dictionaries.
// With the variable set nothing is printed and nothing changes.
void ensureEnvironment();

}  // namespace distmap

#endif
