/*
 * v_output.cpp - outputs under a temporary name, committed by rename, the
 * registry that abandons them on failure, exit and signals, and the locks
 * on fixed-name outputs.
 */
#include "voutput.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "v_internal.h"

struct VOutputFile {
    char *path;       /* as given */
    char *target;     /* the file the rename replaces (a link's target) */
    char *canonical;  /* target with its directory resolved, to match locks */
    char *temp;       /* the temporary, or the path as given when direct */
    FILE *stream;
    int direct;       /* target is no regular file: written in place */
};

namespace {

/* Registries read by the signal handler: fixed slots of pointers that are
   set only once the record is complete. */
enum { SLOTS = 256 };

struct Lock {
    char *canonical;
    char *lock_path;
    int fd;
};

VOutputFile *volatile open_outputs[SLOTS];
Lock *volatile held_locks[SLOTS];
bool cleanup_installed = false;

void fill(char *msg, size_t size, const char *format, ...) {
    if (!msg || size == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, size, format, ap);
    va_end(ap);
}

char *copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The path with symbolic links at its last component followed (a dangling
   link gives the name it points to). */
std::string follow_links(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return path;
        buf[n] = '\0';
        std::string link(buf);
        path = link[0] == '/' ? link : directory_of(path) + "/" + link;
    }
    return path;
}

/* The resolved directory and the name: one spelling for one place. */
std::string canonical_of(const std::string &path) {
    std::string target = follow_links(path);
    std::string dir = directory_of(target), name = name_of(target);
    char resolved[PATH_MAX];
    if (name != "." && name != ".." && realpath(dir.c_str(), resolved)) {
        std::string d(resolved);
        return (d == "/" ? std::string() : d) + "/" + name;
    }
    if (realpath(target.c_str(), resolved)) return resolved;
    return target;
}

/* ".IM0" for "brain.IM0", ".nii.gz" for "brain.nii.gz", "" for "brain". */
std::string extension_of(const std::string &name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot);
    static const char *const compressions[] = {".gz", ".bz2", ".xz", ".zst"};
    for (const char *c : compressions)
        if (ext == c) {
            size_t before = name.find_last_of('.', dot - 1);
            if (before != std::string::npos && before != 0 && dot - before > 1) return name.substr(before);
        }
    return ext;
}

void remove_temporaries_now() {
    for (int i = 0; i < SLOTS; ++i) {
        VOutputFile *o = open_outputs[i];
        if (o && !o->direct) unlink(o->temp);
    }
    for (int i = 0; i < SLOTS; ++i) {
        Lock *l = held_locks[i];
        if (l) unlink(l->lock_path);
    }
}

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int sig) {
    int saved = errno;
    remove_temporaries_now();
    signal(sig, SIG_DFL);
    errno = saved;
    raise(sig);
}

extern "C" void on_exit_cleanup(void) { VOutputAbandonAll(); }

void install_cleanup() {
    if (cleanup_installed) return;
    cleanup_installed = true;
    std::atexit(on_exit_cleanup);
    for (int sig : cleanup_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

bool register_output(VOutputFile *o) {
    for (int i = 0; i < SLOTS; ++i)
        if (!open_outputs[i]) {
            open_outputs[i] = o;
            return true;
        }
    return false;
}

void unregister_output(VOutputFile *o) {
    for (int i = 0; i < SLOTS; ++i)
        if (open_outputs[i] == o) open_outputs[i] = nullptr;
}

void free_output(VOutputFile *o) {
    std::free(o->path);
    std::free(o->target);
    std::free(o->canonical);
    std::free(o->temp);
    std::free(o);
}

void release_lock_slot(int i) {
    Lock *l = held_locks[i];
    if (!l) return;
    held_locks[i] = nullptr;
    /* Removed while still held: a run that opened the old file before the
       removal finds it gone once it has the lock, and tries again. */
    unlink(l->lock_path);
    close(l->fd);
    std::free(l->canonical);
    std::free(l->lock_path);
    std::free(l);
}

void release_lock_of(const char *canonical) {
    for (int i = 0; i < SLOTS; ++i) {
        Lock *l = held_locks[i];
        if (l && std::strcmp(l->canonical, canonical) == 0) release_lock_slot(i);
    }
}

/* Closes the stream after pushing it to disk; 0 or -1 with errno. */
int close_stream(VOutputFile *o) {
    if (!o->stream) return 0;
    FILE *fp = o->stream;
    o->stream = nullptr;
    int failed = 0, error = 0;
    if (std::fflush(fp) != 0) failed = 1, error = errno;
    if (!failed && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) failed = 1, error = errno;
    if (std::fclose(fp) != 0 && !failed) failed = 1, error = errno;
    if (failed) errno = error;
    return failed ? -1 : 0;
}

}  // namespace

extern "C" {

VOutputFile *VOutputOpen(const char *path, const char *mode) {
    if (!path || !*path || !mode || mode[0] != 'w') {
        errno = EINVAL;
        return nullptr;
    }
    install_cleanup();
    std::string target = follow_links(path);
    std::string name = name_of(target);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return nullptr;
    }
    /* A device, a pipe or the like is written in place: renaming onto it
       would replace it by a file. */
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        VOutputFile *o = static_cast<VOutputFile *>(std::calloc(1, sizeof(VOutputFile)));
        if (!o) return nullptr;
        o->direct = 1;
        o->path = copy(path);
        o->target = copy(target);
        o->canonical = copy(canonical_of(path));
        o->temp = copy(path);  /* the name as given: writers by name see its extension */
        if (!o->path || !o->target || !o->canonical || !o->temp || !register_output(o)) {
            free_output(o);
            errno = ENOMEM;
            return nullptr;
        }
        o->stream = std::fopen(target.c_str(), mode);
        if (!o->stream) {
            int error = errno;
            unregister_output(o);
            free_output(o);
            errno = error;
            return nullptr;
        }
        return o;
    }
    std::string ext = extension_of(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    std::string temp = directory_of(target) + "/." + stem + ".orvelan-tmp-XXXXXX" + ext;

    VOutputFile *o = static_cast<VOutputFile *>(std::calloc(1, sizeof(VOutputFile)));
    if (!o) return nullptr;
    o->path = copy(path);
    o->target = copy(target);
    o->canonical = copy(canonical_of(path));
    o->temp = copy(temp);
    if (!o->path || !o->target || !o->canonical || !o->temp) {
        free_output(o);
        errno = ENOMEM;
        return nullptr;
    }
    int fd = mkstemps(o->temp, static_cast<int>(ext.size()));
    if (fd < 0) {
        int error = errno;
        free_output(o);
        errno = error;
        return nullptr;
    }
    /* The permissions a plain create would give, or those of the file it
       replaces. */
    struct stat st;
    mode_t perms;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        perms = st.st_mode & 07777;
    } else {
        mode_t mask = umask(022);
        umask(mask);
        perms = 0666 & ~mask;
    }
    (void)fchmod(fd, perms);
    if (!register_output(o)) {
        close(fd);
        unlink(o->temp);
        free_output(o);
        errno = EMFILE;
        return nullptr;
    }
    o->stream = fdopen(fd, mode);
    if (!o->stream) {
        int error = errno;
        close(fd);
        unlink(o->temp);
        unregister_output(o);
        free_output(o);
        errno = error;
        return nullptr;
    }
    return o;
}

FILE *VOutputStream(VOutputFile *out) { return out ? out->stream : nullptr; }

const char *VOutputTempPath(const VOutputFile *out) { return out ? out->temp : nullptr; }

void VOutputStartWriteback(VOutputFile *out, long long position, long long bytes) {
    /* Only when written under a temporary: a device is left alone. */
    if (!out || !out->stream || out->direct) return;
    VStartWriteback(fileno(out->stream), position, bytes);
}

const char *VOutputPath(const VOutputFile *out) { return out ? out->path : nullptr; }

int VOutputReserve(VOutputFile *out, long long bytes) {
    if (!out || !out->stream || out->direct || bytes <= 0) return 0;
#ifdef __linux__
    if (std::fflush(out->stream) != 0) return -1;
    int saved = errno;
    if (fallocate(fileno(out->stream), 0, 0, static_cast<off_t>(bytes)) != 0) {
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return -1;
        errno = saved;  // no reserving here (EOPNOTSUPP and the like): the writes find out
    }
#endif
    return 0;
}

namespace {

/* "<boot id> <host name>": different on two machines, and on two hosts
   (namespaces) of one machine. Empty when unknown. */
std::string this_host() {
    char boot[64] = "";
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    ssize_t n = read(fd, boot, sizeof boot - 1);
    close(fd);
    if (n <= 0) return std::string();
    boot[n] = '\0';
    boot[strcspn(boot, "\n")] = '\0';
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0) return std::string();
    name[HOST_NAME_MAX] = '\0';
    return std::string(boot) + " " + name;
}

}  // namespace

int VOutputShareOf(const VOutputFile *out, VOutputShare *share) {
    if (!share) return -1;
    std::memset(share, 0, sizeof *share);
    if (!out || !out->stream || out->direct) return -1;
    std::string host = this_host();
    if (host.empty() || host.size() >= sizeof share->host) return -1;
    std::string path = out->temp;
    if (path.empty()) return -1;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        path = std::string(cwd) + "/" + path;
    }
    if (path.size() >= sizeof share->path) return -1;
    struct stat st;
    if (fstat(fileno(out->stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    share->device = static_cast<unsigned long long>(st.st_dev);
    share->inode = static_cast<unsigned long long>(st.st_ino);
    std::memcpy(share->host, host.c_str(), host.size() + 1);
    std::memcpy(share->path, path.c_str(), path.size() + 1);
    return 0;
}

int VOutputJoin(const VOutputShare *share) {
    if (!share || share->path[0] != '/' || !std::memchr(share->path, '\0', sizeof share->path) ||
        !std::memchr(share->host, '\0', sizeof share->host))
        return -1;
    int saved = errno;
    if (this_host() != share->host) return -1;
    // Non-blocking, so that a pipe put in the temporary's place cannot hold us.
    int fd = open(share->path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    static_cast<unsigned long long>(st.st_dev) != share->device ||
                    static_cast<unsigned long long>(st.st_ino) != share->inode)) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    errno = saved;
    return fd;
}

void VStartWriteback(int fd, long long position, long long bytes) {
#ifdef __linux__
    if (fd < 0 || position < 0 || bytes <= 0) return;
    int saved = errno;
    (void)sync_file_range(fd, static_cast<off_t>(position), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
    errno = saved;
#else
    (void)fd, (void)position, (void)bytes;
#endif
}

void VOutputForgetDestination(VOutputFile *out) {
    if (!out || out->direct) return;
    int saved = errno;
    int fd = open(out->target, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (fd >= 0) close(fd);
    errno = saved;
}

int VOutputCommit(VOutputFile *out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    int rc = close_stream(out);
    int error = errno;
    if (!out->direct) {
        if (rc == 0 && std::rename(out->temp, out->target) != 0) rc = -1, error = errno;
        if (rc != 0) unlink(out->temp);
    }
    unregister_output(out);
    release_lock_of(out->canonical);
    free_output(out);
    if (rc != 0) errno = error;
    return rc;
}

int VOutputCommitScene(VOutputFile *out) {
    if (!out || !out->stream) v_print_fatal_error("VOutputCommitScene", "The output has no open stream.", 0);
    int rc = v_complete_lengths(out->stream);
    if (rc != 0) {
        VOutputAbandon(out);
        return rc;
    }
    return VOutputCommit(out) == 0 ? 0 : V_ERR_WRITE;
}

void VOutputAbandon(VOutputFile *out) {
    if (!out) return;
    int saved = errno;
    if (out->stream) std::fclose(out->stream);
    out->stream = nullptr;
    if (!out->direct) unlink(out->temp);
    unregister_output(out);
    release_lock_of(out->canonical);
    free_output(out);
    errno = saved;
}

void VOutputAbandonAll(void) {
    for (int i = 0; i < SLOTS; ++i) {
        VOutputFile *o = open_outputs[i];
        if (o) VOutputAbandon(o);
    }
    for (int i = 0; i < SLOTS; ++i) release_lock_slot(i);
}

int VSameFile(const char *a, const char *b) {
    if (!a || !b) return 0;
    struct stat sa, sb;
    bool ea = stat(a, &sa) == 0, eb = stat(b, &sb) == 0;
    if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb) return 0;
    return canonical_of(a) == canonical_of(b);
}

int VCheckOutputs(const char *const *inputs, int n_inputs, const char *const *outputs, int n_outputs,
                  char *msg, size_t msg_size) {
    for (int o = 0; o < n_outputs; ++o) {
        if (!outputs[o]) continue;
        for (int i = 0; i < n_inputs; ++i)
            if (inputs[i] && VSameFile(outputs[o], inputs[i])) {
                fill(msg, msg_size, "output file %s is the same file as input file %s", outputs[o], inputs[i]);
                return 1;
            }
        for (int p = 0; p < o; ++p)
            if (outputs[p] && VSameFile(outputs[o], outputs[p])) {
                fill(msg, msg_size, "output files %s and %s are the same file", outputs[p], outputs[o]);
                return 1;
            }
    }
    return 0;
}

int VOutputLock(const char *path, char *msg, size_t msg_size) {
    if (!path || !*path) {
        fill(msg, msg_size, "no output file to lock");
        return -1;
    }
    install_cleanup();
    std::string canonical = canonical_of(path);
    for (int i = 0; i < SLOTS; ++i) {
        Lock *l = held_locks[i];
        if (l && canonical == l->canonical) return 0;
    }
    std::string lock_path = directory_of(canonical) + "/." + name_of(canonical) + ".orvelan-lock";
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            fill(msg, msg_size, "cannot create the lock file %s: %s", lock_path.c_str(), std::strerror(errno));
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            if (error == EWOULDBLOCK || error == EINTR) {
                fill(msg, msg_size, "another run is writing %s", path);
                return 1;
            }
            fill(msg, msg_size, "cannot lock %s: %s", lock_path.c_str(), std::strerror(error));
            return -1;
        }
        /* The holder before us may have removed the file it held: then ours
           is no longer the lock file, and we start again. */
        struct stat mine, named;
        if (fstat(fd, &mine) != 0 || stat(lock_path.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
            mine.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        Lock *l = static_cast<Lock *>(std::calloc(1, sizeof(Lock)));
        if (l) {
            l->canonical = copy(canonical);
            l->lock_path = copy(lock_path);
            l->fd = fd;
        }
        int slot = -1;
        for (int i = 0; i < SLOTS && slot < 0; ++i)
            if (!held_locks[i]) slot = i;
        if (!l || !l->canonical || !l->lock_path || slot < 0) {
            if (l) {
                std::free(l->canonical);
                std::free(l->lock_path);
                std::free(l);
            }
            unlink(lock_path.c_str());
            close(fd);
            fill(msg, msg_size, "cannot lock %s: out of memory", path);
            return -1;
        }
        held_locks[slot] = l;
        return 0;
    }
    fill(msg, msg_size, "another run is writing %s", path);
    return 1;
}

void VOutputUnlock(const char *path) {
    if (!path) return;
    release_lock_of(canonical_of(path).c_str());
}

}  // extern "C"
