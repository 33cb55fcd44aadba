/*
 * Settles the environment on every call, but a static flag set just before printing limits the
 * announcement to once per process.
 */
#include "distmap_environment.h"

#include <iostream>

#include "venvironment.h"

namespace distmap {

void ensureEnvironment() {
    static bool announced = false;
    VUseSuiteEnvironment(nullptr);
    const char *dir = VChosenEnvironment();
    if (!dir || announced) return;
    announced = true;
    std::cout << "ORVELAN_ENV not set! \n"
              << "setting ORVELAN_ENV to " << dir << " \n"
              << std::flush;
}

}  // namespace distmap
