/*
 * Finds the dictionary directory by probing for a readable dictionary file, and exports the choice
 * with setenv so that later getenv calls in this process see it.
 */
#include "environment.h"

#include <unistd.h>

#include <cstdlib>

#include "convert_kernels.h"

namespace im0 {

std::string ensureEnvironment() {
    const char *env = std::getenv("ORVELAN_ENV");
    // An empty ORVELAN_ENV counts as unset.
    if (env && *env) return env;
    for (const char *dir : {SUITE_INSTALLED_ENV_DIR, SUITE_SOURCE_ENV_DIR}) {
        std::string dictionary = std::string(dir) + "/FILES/SCENE_V1.0.SPC";
        if (access(dictionary.c_str(), R_OK) == 0) {
            setenv("ORVELAN_ENV", dir, 1);
            return dir;
        }
    }
    throw ConvertError("ORVELAN_ENV is not set and no shipped environment was found; set it to the directory "
                       "holding FILES/SCENE_V1.0.SPC");
}

}  // namespace im0
