/*
 * vprogram.h - what every program of the suite does alike: its start
 * (--version, --help, the environment) and the line that explains why a
 * scene's header could not be read.
 */
#ifndef VPROGRAM_H
#define VPROGRAM_H

#include "vheader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The suite's version ("1.0") and the commit the build was configured from
   ("unknown" outside a git checkout). Static strings. */
const char *VSuiteVersion(void);
const char *VSuiteCommit(void);

/* The start of every program's main, before MPI starts. With argv[1]
   "--version" prints "<program> (orvelan suite) <version>, commit <commit>"
   and with argv[1] "--help" calls print_usage(argv[0]), which writes the
   usage to standard output; both return 1, and main then returns 0
   (under an MPI launcher only the job's first process writes).
   Otherwise ignores SIGXFSZ (a write past the file size limit fails with
   EFBIG instead), records the command line (VRunCommandLine), calls
   VUseSuiteEnvironment(argv[0]) and returns 0: the program runs. */
int VStartProgram(int argc, char **argv, const char *program, void (*print_usage)(const char *argv0));

/* This process's rank in its job and the job's size as the MPI launcher
   gives them in the environment before MPI starts: PMI_RANK and PMI_SIZE,
   PMIX_RANK, or OMPI_COMM_WORLD_RANK and OMPI_COMM_WORLD_SIZE, the first
   rank found deciding. *rank is -1 when no launcher says (-2 when its
   value is no whole number), *size 0 when it gives no size. A hint for work before MPI starts: MPI's own rank and size
   decide. */
void VLaunchPosition(int *rank, int *size);

/* The command line VStartProgram recorded: every word from the program name
   on, each followed by one space; "" when none was recorded. */
const char *VRunCommandLine(void);

/* VWriteHeader of a shallow copy of *vh whose description is the recorded
   command line, so that an output scene says which program made it and with
   which parameters; *vh is not changed. Without a recorded command line it
   is VWriteHeader itself. Same results as VWriteHeader. */
int VWriteRunHeader(FILE *fp, const VHeader *vh, char *group, char *element);

/* What a file of this st_mode is when it is not a regular file: "a FIFO
   (named pipe)", "a character device", "a block device", "a socket", "a
   directory" or "not a file"; NULL for a regular file. A static string. */
const char *VOtherFileKind(unsigned long mode);

/* One line, without a line end, that explains why the header of path could
   not be read with the given VReadHeader result, or NULL when there is
   nothing to add. The line starts with "<path>: ", then:
   - path is not a regular file: "not a regular file but <kind>; a scene is
     read from a regular file", kind being a FIFO (named pipe), a character
     device, a block device, a socket or a directory;
   - path holds an image of another format (NIfTI, NRRD, MetaImage,
     Analyze): "not an IM0 scene but <format>; convert it with: im0convert
     <path> <name>.IM0"; a DICOM file gets the command for the series in its
     directory, a gzip-compressed file of no known image format the gunzip
     command;
   - result 7: the data dictionaries are missing as ORVELAN_ENV is not set;
   - result 103: the data dictionaries are missing (or unreadable) under the
     directory ORVELAN_ENV names, given in the line.
   The text lives in a buffer of the calling thread, valid until its next call. */
const char *VHeaderProblemHint(const char *path, int result);

#ifdef __cplusplus
}
#endif

#endif /* VPROGRAM_H */
