/*
 * voutput.h - safe output files: every output is written into a temporary
 * in its destination's directory and put in the destination's place only
 * when complete, every output of a run in one step, so that a failed or
 * killed run leaves the earlier files as they were; outputs that would
 * replace an input, or each other, are refused before anything is opened
 * for writing; a run takes a lock on each output whose name is fixed (not
 * chosen by the user), so that two runs in one directory cannot mix their
 * results.
 *
 * The temporary has no name (O_TMPFILE) where the file system allows it:
 * nothing is in the directory until the commit links it there, nothing can
 * be put in its place, and nothing stays after any end of the process,
 * SIGKILL included. Elsewhere, and for writers that open the temporary by
 * name (VOutputOpenNamed), it is "<dir>/.<stem>.orvelan-tmp-XXXXXX<extension>":
 * hidden, saying what it is, with the destination's extension last (".IM0",
 * ".nii.gz") so that writers that choose a format by the name (ITK) see the
 * right one. A destination that is a symbolic link is written through: the
 * link's target is replaced and the link stays. A destination that exists
 * and is no regular file (a device such as /dev/null, a pipe) is written in
 * place, without a temporary: the temporary path is then the path as given.
 * A directory is refused (EISDIR).
 *
 * The commit (VOutputCommitAll for several outputs) holds a lock on each
 * destination's directory against other commits, checks that every
 * destination can be replaced, links every new file beside its
 * destination, then exchanges each with its destination; a failure on the
 * way puts every earlier file back. Signals wait until it is done.
 *
 * Every output not yet committed is registered: VOutputAbandonAll removes
 * them all (the failure paths of the programs call it before they end the
 * process or the job), and so do exit() and the signals SIGINT, SIGTERM and
 * SIGHUP when the program has not set its own handlers for them. Only a
 * SIGKILL leaves a named temporary behind.
 *
 * Messages: the functions that can refuse fill msg (when not NULL) with one
 * line, without a newline, naming the paths and what is wrong.
 */
#ifndef VOUTPUT_H
#define VOUTPUT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VOutputFile VOutputFile;

/* Creates a temporary file beside path (mode "wb" or "wb+", "w+b") and
   returns its record, or NULL with errno set when it cannot be created.
   The temporary is nameless where the file system allows it. */
VOutputFile *VOutputOpen(const char *path, const char *mode);

/* VOutputOpen with a named temporary, for writers that open it by name
   and choose a format by its extension. Such a writer may replace the
   temporary under its name; the commit then takes the file of that name
   if it is a regular file of this user with one link, and refuses
   anything else (EPERM, ELOOP for a symbolic link). */
VOutputFile *VOutputOpenNamed(const char *path, const char *mode);

/* The stream writing the temporary; NULL once committed or abandoned. */
FILE *VOutputStream(VOutputFile *out);

/* The temporary's path, for writers that open a file by name: for a
   nameless temporary "/proc/self/fd/N", which only this process can open
   and which has no extension. */
const char *VOutputTempPath(const VOutputFile *out);

/* The destination as given to VOutputOpen. */
const char *VOutputPath(const VOutputFile *out);

/* Starts putting bytes of the temporary from position on disk, written
   there already past the stream's buffer, and returns without waiting (on
   Linux; elsewhere it does nothing). A writer of a large output calls it as
   each block is written, so that the sync of the commit finds little left
   to do. Failures are left to the commit to find. */
void VOutputStartWriteback(VOutputFile *out, long long position, long long bytes);

/* Gives the temporary its full size of bytes at once, with its disk space
   taken now, so that a full disk or a file size limit ends the run before
   the work rather than after it, and later writes have no blocks to find.
   Result 0 (also where the file system cannot reserve space, or the output
   is written in place), or -1 with errno (ENOSPC, EDQUOT, EFBIG) when the
   space is not there. */
int VOutputReserve(VOutputFile *out, long long bytes);

/* What another process of this host needs to write into the temporary
   (VOutputJoin): its absolute path ("/proc/PID/fd/N" for a nameless one,
   the owner's descriptor), device and inode, and the host it was
   made on (boot and host name, so that hosts that share a kernel, such as
   containers, still count as different). */
typedef struct VOutputShare {
    unsigned long long device;
    unsigned long long inode;
    char host[128];
    char path[4096];
} VOutputShare;

/* Fills share for out. Result 0, or -1 when other processes cannot join
   (the output is written in place, or its path or host is not known). */
int VOutputShareOf(const VOutputFile *out, VOutputShare *share);

/* Opens for writing the temporary that share describes, when it is that
   very file (same host, device and inode, a regular file reached without
   following a link, but for the owner's descriptor); returns the descriptor (close-on-exec), or -1 when it
   is not, which is never an error: the caller then sends its data to the
   output's owner instead. The owner keeps control of the file: it commits
   or abandons it, and the joined writer must have written all its bytes
   before it tells the owner so. */
int VOutputJoin(const VOutputShare *share);

/* VOutputStartWriteback for a descriptor opened by VOutputJoin. */
void VStartWriteback(int fd, long long position, long long bytes);

/* Drops from memory the cached pages of the file the commit will replace,
   its contents left as they are, so that the rename has less to release.
   It takes time in proportion to that file's cached size: a writer calls it
   where it would wait anyway. Nothing happens when there is no such file or
   the output is written in place. */
void VOutputForgetDestination(VOutputFile *out);

/* Flushes, syncs and closes the stream (when still open), then puts the
   temporary in the destination's place and releases the record and any
   lock held on the destination. Result 0, or -1 with errno set: the
   temporary is then removed and the destination left as it was. */
int VOutputCommit(VOutputFile *out);

/* Commits count outputs (NULL entries skipped) as one step: either every
   destination gets its new file, or, result -1 with errno set and *failed
   (when not NULL) the index of the output that failed, every destination
   is left as it was and every temporary removed. All records are released
   either way. A destination that is no regular file (written in place)
   keeps what was written. Result 0 otherwise. */
int VOutputCommitAll(VOutputFile *const *outputs, int count, int *failed);

/* For a scene written with VWriteHeader and VWriteData on the stream:
   completes the length fields as VCloseData does, then commits. Result 0,
   or VCloseData's codes (2, 3, 5, 100), the temporary removed and the
   destination left as it was. */
int VOutputCommitScene(VOutputFile *out);

/* The length fields of VOutputCommitScene alone, for a scene committed
   with others: result 0, or VCloseData's codes; the output stays open
   (for the caller to abandon on a failure). */
int VOutputCompleteScene(VOutputFile *out);

/* Closes the stream, removes the temporary and releases the record (and
   any lock on the destination); the destination is left as it was. A NULL
   out is ignored. */
void VOutputAbandon(VOutputFile *out);

/* Abandons every output not yet committed and releases every lock this
   process holds. Safe to call more than once. */
void VOutputAbandonAll(void);

/* For a thread that ends the process with _exit while other threads may
   still be writing outputs: waits for a commit in progress to end (2 s at
   most) and holds every later one off, then removes every named temporary
   and lock file of this process, as SIGTERM does, freeing nothing. The
   nameless temporaries go with the process. */
void VOutputRemoveAllNow(void);

/* 1 when a and b name the same file: the same device and inode when both
   exist, otherwise the same directory (symbolic links resolved) and the
   same name. 0 otherwise. */
int VSameFile(const char *a, const char *b);

/* Refuses an output that is the same file as an input or as another
   output: result 0 when every pair differs, 1 otherwise with msg naming
   both paths. NULL entries are skipped (absent optional files). */
int VCheckOutputs(const char *const *inputs, int n_inputs, const char *const *outputs, int n_outputs,
                  char *msg, size_t msg_size);

/* Refuses an output of bytes that the file system of its destination's
   directory has no room for (the space free to this user): result 0 when
   it fits, or when the room cannot be told or the destination exists and
   is no regular file (written in place); 1 otherwise, with msg "the output
   file PATH needs SIZE and its file system has FREE free". The temporary
   is made beside the earlier file, which still holds its space until the
   commit: the whole size must be free. */
int VOutputCheckRoom(const char *path, long long bytes, char *msg, size_t msg_size);

/* A byte count as people read it, rounded up: "12 KB", "4 MB", "340 MB",
   "1.1 TB" (1024 to a step, tenths below ten units but for KB); into
   text, which holds at least 32 characters. */
void VByteCount(long long bytes, char *text, size_t text_size);

/* Takes this process's exclusive lock on the output path (a lock file
   "<dir>/.<name>.orvelan-lock" held with flock, never opened through a
   link or as another kind of file) for the whole run. A lock file left by
   a killed run holds no lock and is taken as it is. Result 0
   when taken (or already held), 1 when another run holds it (msg "another
   run is writing <path>"), -1 when the lock file cannot be made (msg with
   the reason). The lock is released by the commit or abandon of an output
   to that path, by VOutputUnlock, VOutputAbandonAll, or the end of the
   process. */
int VOutputLock(const char *path, char *msg, size_t msg_size);

/* Releases the lock on path taken with VOutputLock, if any. */
void VOutputUnlock(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* VOUTPUT_H */
