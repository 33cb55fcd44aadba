// environment.h - the environment of dictionaries that the scene file
// library needs. When ORVELAN_ENV is not set the conversion programs use the
// environment installed with the suite (or the one in the source tree of the
// build), so that a user can convert files without setting it first.
#ifndef CONVERT_ENVIRONMENT_H
#define CONVERT_ENVIRONMENT_H

#include <string>

namespace im0 {

// Returns the environment directory in use; throws ConvertError when
// ORVELAN_ENV is unset and no shipped environment is found.
std::string ensureEnvironment();

}  // namespace im0

#endif
