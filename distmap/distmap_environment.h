// distmap_environment.h - the announcement of the environment that the
// reader and writer fall back on when ORVELAN_ENV is unset or empty.
#ifndef DISTMAP_ENVIRONMENT_H
#define DISTMAP_ENVIRONMENT_H

namespace distmap {

// When ORVELAN_ENV is unset or empty, sets it to the suite's environment
// (VUseSuiteEnvironment). Whenever this process's variable was chosen that
// way, here or in main, the first call prints the two lines
//   "ORVELAN_ENV not set! " and "setting ORVELAN_ENV to <dir> "
// on standard output; with the variable given by the user nothing is
// printed and nothing changes.
void ensureEnvironment();

}  // namespace distmap

#endif
