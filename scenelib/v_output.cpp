/*
 * v_output.cpp - outputs in nameless temporaries (or under a temporary
 * name), committed together by link and exchange, the registry that
 * abandons them on failure, exit and signals, and the locks on fixed-name
 * outputs.
 */
#include "voutput.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // the inode flags
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "v_internal.h"

struct VOutputFile {
    char *path;       /* as given */
    char *target;     /* the file the rename replaces (a link's target) */
    char *canonical;  /* target with its directory resolved, to match locks */
    char *temp;       /* the temporary ("/proc/self/fd/N" when nameless), or the path as given when direct */
    FILE *stream;
    int direct;       /* target is no regular file: written in place */
    int nameless;     /* made with O_TMPFILE: nothing in the directory until the commit */
    int by_name;      /* named, for writers that open it by name (and may replace it) */
    int fd;           /* once the stream is closed: a descriptor of the temporary, else -1 */
    dev_t device;     /* the temporary as made */
    ino_t inode;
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

/* Held by a commit from its first replacement until its records are
   released, and for good by VOutputRemoveAllNow: a process ended from
   another thread ends between commits, never within one. */
std::timed_mutex commit_guard;

/* Set by the tests: named temporaries, as where O_TMPFILE is missing, and a
   failure injected before the commit's n-th replacement (0: none). */
int force_named = 0;
int fail_replacement = 0;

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
        if (o && !o->direct && !o->nameless) unlink(o->temp);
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
    if (o->fd >= 0) close(o->fd);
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

/* Pushes the stream to disk and closes it, keeping a descriptor of the
   temporary in o->fd (not for a direct output); 0 or -1 with errno. */
int finish_stream(VOutputFile *o) {
    if (!o->stream) return 0;
    FILE *fp = o->stream;
    o->stream = nullptr;
    int failed = 0, error = 0;
    if (std::fflush(fp) != 0) failed = 1, error = errno;
    if (!failed && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) failed = 1, error = errno;
    if (!failed && !o->direct && (o->fd = fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0)) < 0) failed = 1, error = errno;
    if (std::fclose(fp) != 0 && !failed) failed = 1, error = errno;
    if (failed) errno = error;
    return failed ? -1 : 0;
}

/* The permissions a plain create would give, or those of the file the
   output replaces. */
mode_t permissions_for(const std::string &target) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

VOutputFile *new_record(const char *path, const std::string &target, const std::string &temp) {
    VOutputFile *o = static_cast<VOutputFile *>(std::calloc(1, sizeof(VOutputFile)));
    if (!o) return nullptr;
    o->fd = -1;
    o->path = copy(path);
    o->target = copy(target);
    o->canonical = copy(canonical_of(path));
    o->temp = copy(temp);
    if (!o->path || !o->target || !o->canonical || !o->temp) {
        free_output(o);
        errno = ENOMEM;
        return nullptr;
    }
    return o;
}

/* Registers o with its temporary open on fd and gives it its stream; on a
   failure removes what was made. */
VOutputFile *adopt(VOutputFile *o, int fd, const char *mode) {
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else {
        o->device = st.st_dev;
        o->inode = st.st_ino;
    }
    if (!error && !register_output(o)) error = EMFILE;
    if (!error && !(o->stream = fdopen(fd, mode))) error = errno;
    if (!error) return o;
    close(fd);
    if (!o->nameless) unlink(o->temp);
    unregister_output(o);
    free_output(o);
    errno = error;
    return nullptr;
}

VOutputFile *open_output(const char *path, const char *mode, bool by_name) {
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
        /* The name as given: writers by name see its extension. */
        VOutputFile *o = new_record(path, target, path);
        if (!o) return nullptr;
        o->direct = 1;
        if (!register_output(o)) {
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
    const mode_t perms = permissions_for(target);
    const std::string dir = directory_of(target);
    if (!by_name && !force_named) {
        int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, perms);
        if (fd >= 0) {
            (void)fchmod(fd, perms);
            VOutputFile *o = new_record(path, target, "/proc/self/fd/" + std::to_string(fd));
            if (!o) {
                close(fd);
                return nullptr;
            }
            o->nameless = 1;
            return adopt(o, fd, mode);
        }
        /* Other errors (no directory, no permission, no space) are the
           output's own; these say the file system cannot. */
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    }
    std::string ext = extension_of(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    VOutputFile *o = new_record(path, target, dir + "/." + stem + ".orvelan-tmp-XXXXXX" + ext);
    if (!o) return nullptr;
    o->by_name = by_name;
    int fd = mkostemps(o->temp, static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        free_output(o);
        errno = error;
        return nullptr;
    }
    (void)fchmod(fd, perms);
    return adopt(o, fd, mode);
}

}  // namespace

extern "C" {

VOutputFile *VOutputOpen(const char *path, const char *mode) { return open_output(path, mode, false); }

VOutputFile *VOutputOpenNamed(const char *path, const char *mode) { return open_output(path, mode, true); }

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

/* "/proc/<pid>/fd/<n>". */
bool descriptor_path(const char *path) {
    const char *p = path;
    if (std::strncmp(p, "/proc/", 6) != 0) return false;
    p += 6;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (std::strncmp(p, "/fd/", 4) != 0) return false;
    p += 4;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    return *p == '\0';
}

}  // namespace

int VOutputShareOf(const VOutputFile *out, VOutputShare *share) {
    if (!share) return -1;
    std::memset(share, 0, sizeof *share);
    if (!out || !out->stream || out->direct) return -1;
    std::string host = this_host();
    if (host.empty() || host.size() >= sizeof share->host) return -1;
    /* A nameless temporary is reached through this process's descriptor. */
    std::string path = out->nameless ? "/proc/" + std::to_string(getpid()) + "/fd/" +
                                           std::to_string(fileno(out->stream))
                                     : std::string(out->temp);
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
    // Non-blocking, so that a pipe put in the temporary's place cannot hold
    // us. A link is never followed, but for the owner's descriptor in /proc,
    // which is one; the device and inode decide then.
    int follow = descriptor_path(share->path) ? 0 : O_NOFOLLOW;
    int fd = open(share->path, O_WRONLY | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

}  // extern "C"

namespace {

/* A directory that receives outputs of a commit. */
struct Directory {
    int fd = -1;
    struct stat st;
};

/* One output's part in a commit. */
struct Step {
    VOutputFile *o = nullptr;
    int index = 0;           /* in the caller's list */
    int dir = -1;            /* in the commit's directories; -1 for a direct output */
    std::string name;        /* the destination in its directory */
    int source = -1;         /* the file that becomes the output */
    bool own_source = false; /* opened by the commit (a by-name temporary) */
    dev_t device = 0;
    ino_t inode = 0;
    std::string fresh;       /* the source's link beside the destination; after an exchange, the earlier file */
    std::string backup;      /* the earlier file's link, where there is no exchange */
    enum { NONE, EXCHANGED, CREATED, BACKED_UP } done = NONE;
};

bool same_inode(int dirfd, const std::string &name, dev_t device, ino_t inode) {
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device && st.st_ino == inode;
}

/* Makes a new hidden name beside name with make(new name), which fails
   with EEXIST when the name is taken; "" with errno when none is made. */
template <class Make> std::string make_beside(const std::string &name, const char *kind, Make make) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    std::string ext = extension_of(name);
    std::string stem = name.substr(0, name.size() - ext.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) ^
                               (static_cast<unsigned long long>(getpid()) << 20) ^ (++counter * 0x9E3779B97F4A7C15ull);
        char suffix[7];
        for (int i = 0; i < 6; ++i, x /= 36) suffix[i] = letters[x % 36];
        suffix[6] = '\0';
        std::string fresh = "." + stem + ".orvelan-" + kind + "-" + suffix + ext;
        if (make(fresh.c_str()) == 0) return fresh;
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

/* A link to the file of fd beside name in dirfd. */
std::string link_beside(int dirfd, const std::string &name, int fd) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return make_beside(name, "new", [&](const char *fresh) {
        int r = linkat(AT_FDCWD, proc, dirfd, fresh, AT_SYMLINK_FOLLOW);
        if (r != 0 && errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
            r = linkat(fd, "", dirfd, fresh, AT_EMPTY_PATH);  // no /proc mounted
        return r;
    });
}

/* Waits for the lock of a directory taken by another commit (a short
   while: commits hold it only to rename). 0, or -1 with errno. A file
   system without locks is used unlocked. */
int lock_directory(int fd) {
    for (int waited = 0;; waited += 5) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return 0;
        if (waited >= 120000) return -1;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/* The file that becomes the output of s: the temporary as made. A
   temporary that writers open by name may have been replaced by them; its
   name is taken then when it is a regular file of ours with one link.
   0, or -1 with errno. */
int choose_source(Step &s) {
    VOutputFile *o = s.o;
    if (!o->nameless) {
        int by_name = open(o->temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        int error = errno;
        struct stat st;
        bool known = by_name >= 0 && fstat(by_name, &st) == 0;
        if (o->by_name && !(known && st.st_dev == o->device && st.st_ino == o->inode)) {
            if (!known) {
                if (by_name >= 0) close(by_name);
                errno = error;
                return -1;
            }
            if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
                close(by_name);
                errno = EPERM;
                return -1;
            }
            s.source = by_name;
            s.own_source = true;
            s.device = st.st_dev;
            s.inode = st.st_ino;
            return 0;
        }
        if (by_name >= 0) close(by_name);
    }
    s.source = o->fd;
    s.device = o->device;
    s.inode = o->inode;
    return 0;
}

/* A copy of the file of fd beside name, where fd has lost its last name
   (something else was put under the temporary's name) and cannot be linked
   again. Returns the copy's name, open on *copy_fd, or "" with errno. */
std::string copy_beside(int dirfd, const std::string &name, int fd, int *copy_fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return std::string();
    *copy_fd = -1;
    std::string made = make_beside(name, "new", [&](const char *fresh) {
        *copy_fd = openat(dirfd, fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
        return *copy_fd < 0 ? -1 : 0;
    });
    if (made.empty()) return made;
    (void)fchmod(*copy_fd, st.st_mode & 07777);
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    int error = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        for (ssize_t put = 0; put < n && !error;) {
            ssize_t w = pwrite(*copy_fd, buffer.data() + put, static_cast<size_t>(n - put), at + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) error = w < 0 ? errno : EIO;
            else put += w;
        }
        if (error) break;
        at += n;
    }
    if (!error && fsync(*copy_fd) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    if (error) {
        unlinkat(dirfd, made.c_str(), 0);
        close(*copy_fd);
        *copy_fd = -1;
        errno = error;
        return std::string();
    }
    return made;
}

/* 1 when the regular file name in dirfd is immutable or append-only (which
   no rename replaces), 0 otherwise or when that cannot be read. */
int fixed_in_place(int dirfd, const std::string &name) {
#ifdef FS_IOC_GETFLAGS
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    int flags = 0;
    bool fixed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
    close(fd);
    return fixed ? 1 : 0;
#else
    (void)dirfd, (void)name;
    return 0;
#endif
}

/* Refuses a replacement that the rename would refuse: a directory, a mount
   point, another user's file in a sticky directory, an immutable file.
   0, or -1 with errno. */
int check_replaceable(const Step &s, const Directory &d) {
    struct stat st;
    if (fstatat(d.fd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    int error = 0;
    if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (st.st_dev != d.st.st_dev) error = EBUSY;
    else if ((d.st.st_mode & S_ISVTX) && geteuid() != 0 && st.st_uid != geteuid() && d.st.st_uid != geteuid())
        error = EPERM;
    else if (S_ISREG(st.st_mode) && fixed_in_place(d.fd, s.name)) error = EPERM;
    errno = error;
    return error ? -1 : 0;
}

/* Puts the source of s in the destination's place, the earlier file (if
   any) kept beside it until the commit ends. 0, or -1 with errno and
   nothing changed. */
int replace(Step &s, const Directory &d) {
    const char *name = s.name.c_str();
    for (int attempt = 0; attempt < 3 && s.done == Step::NONE; ++attempt) {
        struct stat st;
        if (fstatat(d.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (renameat2(d.fd, s.fresh.c_str(), d.fd, name, RENAME_EXCHANGE) == 0) {
                s.done = Step::EXCHANGED;
                break;
            }
            if (errno == ENOENT) continue;  // removed meanwhile
            if (errno != EINVAL && errno != ENOSYS) return -1;
            // No exchange on this file system: a hard link keeps the earlier file.
            s.backup = make_beside(s.name, "old", [&](const char *b) { return linkat(d.fd, name, d.fd, b, 0); });
            if (s.backup.empty()) return -1;
            if (renameat(d.fd, s.fresh.c_str(), d.fd, name) != 0) {
                int error = errno;
                unlinkat(d.fd, s.backup.c_str(), 0);
                s.backup.clear();
                errno = error;
                return -1;
            }
            s.fresh.clear();
            s.done = Step::BACKED_UP;
        } else {
            int r = renameat2(d.fd, s.fresh.c_str(), d.fd, name, RENAME_NOREPLACE);
            if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
                r = linkat(d.fd, s.fresh.c_str(), d.fd, name, 0);
                if (r == 0) unlinkat(d.fd, s.fresh.c_str(), 0);
            }
            if (r == 0) {
                s.fresh.clear();
                s.done = Step::CREATED;
            } else if (errno != EEXIST) {
                return -1;
            }
        }
    }
    if (s.done == Step::NONE) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

/* Puts back what the destination of s was before replace(). */
void undo(Step &s, const Directory &d) {
    const char *name = s.name.c_str();
    if (s.done == Step::EXCHANGED && renameat2(d.fd, s.fresh.c_str(), d.fd, name, RENAME_EXCHANGE) == 0)
        s.done = Step::NONE;
    else if (s.done == Step::BACKED_UP && renameat(d.fd, s.backup.c_str(), d.fd, name) == 0)
        s.backup.clear(), s.done = Step::NONE;
    else if (s.done == Step::CREATED) {
        if (same_inode(d.fd, s.name, s.device, s.inode)) unlinkat(d.fd, name, 0);
        s.done = Step::NONE;
    }
}

/* Releases o; after a commit whose new file was the one of device and
   inode, its named temporary goes unless it is something else now. */
void release_output(VOutputFile *o, bool committed, dev_t device = 0, ino_t inode = 0) {
    if (!committed && o->stream) std::fclose(o->stream);
    o->stream = nullptr;
    if (!o->direct && !o->nameless) {
        struct stat st;
        if (!committed || (lstat(o->temp, &st) == 0 && ((st.st_dev == o->device && st.st_ino == o->inode) ||
                                                         (st.st_dev == device && st.st_ino == inode))))
            unlink(o->temp);
    }
    unregister_output(o);
    release_lock_of(o->canonical);
    free_output(o);
}

/* The state of one commit: its steps, their directories, and the first
   failure (errno and the caller's index of its output). */
struct Commit {
    std::vector<Step> steps;
    std::vector<Directory> dirs;
    int error = 0;
    int bad = -1;

    void fail(const Step &s) {
        if (!error) error = errno ? errno : EIO, bad = s.index;
    }
};

/* One step per output given, each stream finished. */
void begin_commit(Commit &c, VOutputFile *const *outputs, int count) {
    for (int i = 0; i < count; ++i) {
        if (!outputs[i]) continue;
        Step s;
        s.o = outputs[i];
        s.index = i;
        s.name = name_of(s.o->target);
        c.steps.push_back(s);
    }
    for (Step &s : c.steps)
        if (finish_stream(s.o) != 0) c.fail(s);
}

/* The directories of the steps, each opened once, then each locked against
   other commits, in one order so that two commits cannot wait for each
   other. */
void lock_directories(Commit &c) {
    for (Step &s : c.steps) {
        if (c.error || s.o->direct) continue;
        Directory d;
        d.fd = open(directory_of(s.o->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d.fd < 0 || fstat(d.fd, &d.st) != 0) {
            c.fail(s);
            if (d.fd >= 0) close(d.fd);
            break;
        }
        for (size_t k = 0; k < c.dirs.size() && s.dir < 0; ++k)
            if (c.dirs[k].st.st_dev == d.st.st_dev && c.dirs[k].st.st_ino == d.st.st_ino) s.dir = static_cast<int>(k);
        if (s.dir >= 0) {
            close(d.fd);
        } else {
            s.dir = static_cast<int>(c.dirs.size());
            c.dirs.push_back(d);
        }
    }
    std::vector<size_t> order(c.dirs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const struct stat &x = c.dirs[a].st, &y = c.dirs[b].st;
        return x.st_dev != y.st_dev ? x.st_dev < y.st_dev : x.st_ino < y.st_ino;
    });
    for (size_t k : order)
        if (!c.error && lock_directory(c.dirs[k].fd) != 0)
            for (Step &s : c.steps)
                if (s.dir == static_cast<int>(k)) {
                    c.fail(s);
                    break;
                }
}

/* Every replacement checked and every new file linked beside its
   destination, before the first replacement. */
void link_new_files(Commit &c) {
    for (Step &s : c.steps) {
        if (c.error) break;
        if (s.o->direct) continue;
        const Directory &d = c.dirs[s.dir];
        if (choose_source(s) != 0 || check_replaceable(s, d) != 0) {
            c.fail(s);
            break;
        }
        s.fresh = link_beside(d.fd, s.name, s.source);
        if (s.fresh.empty() && errno == ENOENT && !s.o->nameless && !s.own_source) {
            // The temporary's name was taken from it: the run's own bytes go in.
            int copy = -1;
            s.fresh = copy_beside(d.fd, s.name, s.source, &copy);
            struct stat st;
            if (!s.fresh.empty() && fstat(copy, &st) == 0) {
                s.source = copy;
                s.own_source = true;
                s.device = st.st_dev;
                s.inode = st.st_ino;
            } else if (copy >= 0) {
                close(copy);
            }
        }
        if (s.fresh.empty()) c.fail(s);
    }
}

/* Each destination replaced in turn; on a failure the ones replaced are
   put back. */
void replace_destinations(Commit &c) {
    size_t replaced = 0;
    for (; !c.error && replaced < c.steps.size(); ++replaced) {
        Step &s = c.steps[replaced];
        if (s.o->direct) continue;
        errno = 0;
        if (fail_replacement > 0 && --fail_replacement == 0) {
            errno = EIO;
            c.fail(s);
            break;
        }
        const Directory &d = c.dirs[s.dir];
        if (replace(s, d) != 0) {
            c.fail(s);
            break;
        }
        if (!same_inode(d.fd, s.name, s.device, s.inode)) {
            // Something else took the name meanwhile.
            undo(s, d);
            errno = EBUSY;
            c.fail(s);
            break;
        }
    }
    if (c.error)
        for (size_t k = replaced; k-- > 0;)
            if (!c.steps[k].o->direct) undo(c.steps[k], c.dirs[c.steps[k].dir]);
}

/* The links the commit left beside the destinations removed, its files
   and directories closed (the directories synced after a success). */
void end_commit(Commit &c) {
    for (Step &s : c.steps) {
        if (s.dir >= 0) {
            const Directory &d = c.dirs[s.dir];
            // The earlier file after the exchange (kept where it could not
            // be put back), or the new one left over.
            bool exchanged = s.done == Step::EXCHANGED;
            if (!s.fresh.empty() && !(exchanged && c.error) &&
                exchanged != same_inode(d.fd, s.fresh, s.device, s.inode))
                unlinkat(d.fd, s.fresh.c_str(), 0);
            if (!s.backup.empty() && !c.error) unlinkat(d.fd, s.backup.c_str(), 0);
        }
        if (s.own_source) close(s.source);
    }
    for (Directory &d : c.dirs) {
        if (!c.error) (void)fsync(d.fd);
        close(d.fd);  // and its lock
    }
}

int commit_outputs(VOutputFile *const *outputs, int count, int *failed) {
    Commit c;
    begin_commit(c, outputs, count);
    lock_directories(c);

    // From here a signal waits until every output is new, or every one old.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int sig : cleanup_signals) sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::unique_lock<std::timed_mutex> guard(commit_guard);
    link_new_files(c);
    replace_destinations(c);
    end_commit(c);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    for (Step &s : c.steps) release_output(s.o, !c.error, s.device, s.inode);
    guard.unlock();
    if (failed) *failed = c.bad;
    if (c.error) errno = c.error;
    return c.error ? -1 : 0;
}

}  // namespace

extern "C" {

int VOutputCommitAll(VOutputFile *const *outputs, int count, int *failed) {
    if (failed) *failed = -1;
    if (!outputs || count < 0) {
        errno = EINVAL;
        return -1;
    }
    return commit_outputs(outputs, count, failed);
}

int VOutputCommit(VOutputFile *out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    return commit_outputs(&out, 1, nullptr);
}

int VOutputCompleteScene(VOutputFile *out) {
    if (!out || !out->stream) v_print_fatal_error("VOutputCompleteScene", "The output has no open stream.", 0);
    return v_complete_lengths(out->stream);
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
    release_output(out, false);
    errno = saved;
}

void VOutputAbandonAll(void) {
    for (int i = 0; i < SLOTS; ++i) {
        VOutputFile *o = open_outputs[i];
        if (o) VOutputAbandon(o);
    }
    for (int i = 0; i < SLOTS; ++i) release_lock_slot(i);
}

void VOutputRemoveAllNow(void) {
    /* A commit that does not end within the wait (a file system that no
       longer answers) is not waited for any longer. */
    (void)commit_guard.try_lock_for(std::chrono::seconds(2));
    remove_temporaries_now();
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
        // A link or a pipe planted under the lock's name is not opened through.
        int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd < 0) {
            fill(msg, msg_size, "cannot create the lock file %s: %s", lock_path.c_str(),
                 errno == ELOOP || errno == EINVAL ? "a file of another kind (a link?) has its name"
                                                   : std::strerror(errno));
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

void v_output_test_settings(int named, int fail_at_replacement) {
    force_named = named;
    fail_replacement = fail_at_replacement;
}

void VByteCount(long long bytes, char *text, size_t text_size) {
    if (bytes < 0) bytes = 0;
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB"};
    // Whole units, tenths below ten of them (but for KB).
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (unit + 1 < sizeof units / sizeof units[0] && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    const double tenths = std::ceil(value * 10.0) / 10.0;
    if (unit > 0 && value < 10.0 && tenths != std::floor(tenths))
        std::snprintf(text, text_size, "%.1f %s", tenths, units[unit]);
    else
        std::snprintf(text, text_size, "%.0f %s", std::ceil(value), units[unit]);
}

int VOutputCheckRoom(const char *path, long long bytes, char *msg, size_t msg_size) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    // Through a link the temporary is made beside the link's target.
    std::string target = path;
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
        char *resolved = realpath(path, nullptr);
        if (resolved) {
            target = resolved;
            std::free(resolved);
        }
    }
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) return 0;
    const long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    if (bytes <= free) return 0;
    char need[32], have[32];
    VByteCount(bytes, need, sizeof need);
    VByteCount(free, have, sizeof have);
    if (msg && msg_size)
        std::snprintf(msg, msg_size, "the output file %s needs %s and its file system has %s free", path, need, have);
    return 1;
}
