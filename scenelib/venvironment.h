/*
 * venvironment.h - the environment every program of the suite finds by
 * itself: the directory of data dictionaries and the error code table that
 * ORVELAN_ENV names.
 *
 * The library reads ORVELAN_ENV as it is (unset: result 7). A program's main
 * calls VUseSuiteEnvironment before MPI starts, so that every rank of a job,
 * started from the same executable, ends up with the same directory.
 */
#ifndef VENVIRONMENT_H
#define VENVIRONMENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of VUseSuiteEnvironment. */
enum VEnvironmentChoice {
    V_ENV_GIVEN = 0,  /* ORVELAN_ENV was set and not empty: left as it is */
    V_ENV_CHOSEN = 1, /* ORVELAN_ENV was unset or empty and now names the suite's environment */
    V_ENV_NONE = -1   /* unset or empty, and no environment of the suite was found: left as it is */
};

/* The suite's environment for an executable at exe_path (a resolved path, or
   NULL when unknown): <prefix>/<datadir>/orvelan/environment when the
   executable is <prefix>/bin/<program> of an installed suite and that
   directory holds FILES/SCENE_V1.0.SPC, else the environment of the source
   tree the build came from when it holds that file. Writes the directory
   into dir (size bytes, terminated) and returns 1; returns 0 when neither
   exists or the path does not fit, leaving dir empty. */
int VSuiteEnvironmentDir(const char *exe_path, char *dir, size_t size);

/* When ORVELAN_ENV is unset or empty, sets it to VSuiteEnvironmentDir of the
   running executable (found through /proc/self/exe, else argv0 and PATH).
   Prints nothing. Returns a VEnvironmentChoice. */
int VUseSuiteEnvironment(const char *argv0);

/* The directory that VUseSuiteEnvironment put into ORVELAN_ENV, or NULL when
   it changed nothing (for programs that announce the choice). */
const char *VChosenEnvironment(void);

#ifdef __cplusplus
}
#endif

#endif /* VENVIRONMENT_H */
