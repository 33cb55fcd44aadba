// sanitizer_env.h - in the sanitizer build, the settings under which the
// programs started by the robustness tests run: MPI's own leaks suppressed,
// and a failed allocation returned as a null pointer (as the C library does)
// instead of ending the process, so that the programs' own checks of their
// allocations are what is tested. Settings the caller has made stay.
#ifndef ROBUSTNESS_SANITIZER_ENV_H
#define ROBUSTNESS_SANITIZER_ENV_H

#include <cstdlib>

namespace robustness {

inline void useSanitizerSettings() {
#ifdef ROBUSTNESS_MPI_LEAKS_SUPP
    setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0:allocator_may_return_null=1:detect_leaks=1", 0);
    setenv("LSAN_OPTIONS", "suppressions=" ROBUSTNESS_MPI_LEAKS_SUPP ":print_suppressions=0", 0);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
#endif
}

}  // namespace robustness

#endif
