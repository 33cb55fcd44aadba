// Safe outputs: the nameless or named temporary beside the destination,
// the commit of several outputs as one step, abandon on failure, exit and
// signals, the same-file test behind the refusal of outputs that would
// replace an input, and the lock on fixed-name outputs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "scene_fixture.h"
#include "v_internal.h"
#include "vheader.h"
#include "voutput.h"

using namespace scenetest;

namespace {

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string baseName(const std::string &p) { return p.substr(p.find_last_of('/') + 1); }

void put(VOutputFile *o, const std::string &text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), VOutputStream(o)), text.size());
}

// Runs body in a child process; its exit status (128 + signal when killed).
template <class F> int inChild(F body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Started as the other run of the lock test (a fresh process, so that it
// shares nothing with the holder): tries the lock, prints the message and
// ends with 0 (taken), 10 (refused) or 11 (failed).
const int lockProbe = [] {
    const char *path = std::getenv("VOUTPUT_LOCK_PROBE");
    if (!path) return 0;
    char m[512] = "";
    int rc = VOutputLock(path, m, sizeof m);
    std::printf("%s\n", m);
    std::fflush(stdout);
    _exit(rc == 0 ? 0 : rc == 1 ? 10 : 11);
}();

CommandResult otherRunLocks(const std::string &path) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return runCommand("VOUTPUT_LOCK_PROBE=" + shellQuote(path) + " " + shellQuote(self), 30);
}

}  // namespace

// Named temporaries for the test's span, as on a file system without
// O_TMPFILE.
struct NamedTemporaries {
    NamedTemporaries() { v_output_test_settings(1, 0); }
    ~NamedTemporaries() { v_output_test_settings(0, 0); }
};

// A nameless temporary: nothing in the directory while it is written, not
// even after SIGKILL; the earlier file stays until the commit.
TEST(Output, NamelessTemporaryLeavesNothingEvenWhenKilled) {
    std::string dir = makeTempDir("output_nameless");
    std::string path = dir + "/out.nii.gz";
    writeFileBytes(path, "earlier");
    VOutputFile *o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    put(o, "new result");
    ASSERT_EQ(VOutputReserve(o, 1 << 20), 0);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.nii.gz"});
    // Writers by name reach it in this process.
    EXPECT_EQ(readFileBytes(VOutputTempPath(o)).substr(0, 10), "new result");
    VOutputAbandon(o);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.nii.gz"});

    int status = inChild([&path] {
        VOutputFile *x = VOutputOpen(path.c_str(), "wb");
        if (!x || VOutputReserve(x, 1 << 20) != 0) _exit(3);
        std::fputs("partial", VOutputStream(x));
        std::fflush(VOutputStream(x));
        raise(SIGKILL);
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.nii.gz"});
    EXPECT_EQ(readFileBytes(path), "earlier");
}

TEST(Output, TemporaryIsHiddenBesideTheDestinationWithTheExtensionLast) {
    NamedTemporaries named;
    std::string dir = makeTempDir("output_names");
    struct Case {
        const char *name;
        const char *prefix;
        const char *suffix;
    } cases[] = {{"brain.IM0", ".brain.orvelan-tmp-", ".IM0"},
                 {"brain.nii.gz", ".brain.orvelan-tmp-", ".nii.gz"},
                 {"plain", ".plain.orvelan-tmp-", ""},
                 {"a.b.nrrd", ".a.b.orvelan-tmp-", ".nrrd"}};
    for (const Case &c : cases) {
        VOutputFile *o = VOutputOpenNamed((dir + "/" + c.name).c_str(), "wb");
        ASSERT_NE(o, nullptr) << c.name;
        std::string temp = VOutputTempPath(o);
        EXPECT_EQ(temp.substr(0, dir.size() + 1), dir + "/") << temp;
        std::string base = baseName(temp), prefix = c.prefix, suffix = c.suffix;
        EXPECT_EQ(base.substr(0, prefix.size()), prefix) << temp;
        EXPECT_EQ(base.size(), prefix.size() + 6 + suffix.size()) << temp;
        EXPECT_EQ(base.substr(base.size() - suffix.size()), suffix) << temp;
        EXPECT_EQ(entries(dir), std::vector<std::string>{base});
        VOutputAbandon(o);
        EXPECT_TRUE(entries(dir).empty()) << c.name;
    }
}

// The earlier file stays whole until the commit, which replaces it and
// leaves nothing else behind; an abandon leaves the earlier file, and so
// does dropping it from the cache.
TEST(Output, EarlierFileStaysUntilTheCommit) {
    std::string dir = makeTempDir("output_commit");
    std::string path = dir + "/out.IM0";
    writeFileBytes(path, "earlier");
    chmod(path.c_str(), 0640);

    VOutputFile *o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    put(o, "new result");
    EXPECT_EQ(readFileBytes(path), "earlier");
    VOutputForgetDestination(o);  // a cache hint only: the earlier file stays
    EXPECT_EQ(readFileBytes(path), "earlier");
    VOutputAbandon(o);
    EXPECT_EQ(readFileBytes(path), "earlier");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.IM0"});

    o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    put(o, "new result");
    EXPECT_EQ(VOutputCommit(o), 0);
    EXPECT_EQ(readFileBytes(path), "new result");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.IM0"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
}

// Another process of the host writes into the temporary through its share:
// its bytes are in the committed file. A share whose path now names another
// file, a link, a pipe (which must not hold the opener), or whose host is
// another, is not joined.
TEST(Output, ShareIsJoinedOnlyByTheSameFileOnTheSameHost) {
    std::string dir = makeTempDir("output_share");
    std::string path = dir + "/out.IM0";
    VOutputFile *o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    put(o, "head:");
    ASSERT_EQ(VOutputReserve(o, 9), 0);
    VOutputShare share;
    ASSERT_EQ(VOutputShareOf(o, &share), 0);
    EXPECT_EQ(share.path[0], '/');
    int status = inChild([&share] {
        int fd = VOutputJoin(&share);
        if (fd < 0 || pwrite(fd, "body", 4, 5) != 4) _exit(1);
        VStartWriteback(fd, 5, 4);
        close(fd);
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(VOutputCommit(o), 0);
    EXPECT_EQ(readFileBytes(path), "head:body");

    o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(VOutputShareOf(o, &share), 0);
    const std::string temp = share.path;
    struct Case {
        const char *name;
        void (*change)(VOutputShare &, const std::string &temp, const std::string &dir);
    };
    const Case cases[] = {
        {"another host", [](VOutputShare &s, const std::string &, const std::string &) { s.host[0] ^= 1; }},
        {"another file", [](VOutputShare &s, const std::string &, const std::string &d) {
             writeFileBytes(d + "/other", "x");
             std::snprintf(s.path, sizeof s.path, "%s/other", d.c_str());
         }},
        {"a link to it", [](VOutputShare &s, const std::string &t, const std::string &d) {
             ASSERT_EQ(symlink(t.c_str(), (d + "/link").c_str()), 0);
             std::snprintf(s.path, sizeof s.path, "%s/link", d.c_str());
         }},
        {"a pipe in its place", [](VOutputShare &s, const std::string &, const std::string &d) {
             ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0600), 0);
             std::snprintf(s.path, sizeof s.path, "%s/pipe", d.c_str());
         }},
        {"a relative path", [](VOutputShare &s, const std::string &, const std::string &) { s.path[0] = 'x'; }},
    };
    for (const Case &c : cases) {
        VOutputShare changed = share;
        c.change(changed, temp, dir);
        int fd = VOutputJoin(&changed);
        EXPECT_EQ(fd, -1) << c.name;
        if (fd >= 0) close(fd);
    }
    VOutputAbandon(o);
}

// The reservation gives the temporary its size, and a file size limit below
// it is found there.
TEST(Output, ReserveTakesTheSpaceOrSaysWhyNot) {
    std::string dir = makeTempDir("output_reserve");
    std::string path = dir + "/out.IM0";
    VOutputFile *o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(VOutputReserve(o, 1 << 20), 0);
    struct stat st;
    ASSERT_EQ(stat(VOutputTempPath(o), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    VOutputAbandon(o);
    int status = inChild([&path] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1 << 16, 1 << 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        VOutputFile *limited = VOutputOpen(path.c_str(), "wb+");
        if (!limited) _exit(3);
        int rc = VOutputReserve(limited, 1 << 20);
        int error = errno;
        VOutputAbandon(limited);
        _exit(rc == -1 && error == EFBIG ? 0 : 1);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

// A destination that is a symbolic link: its target gets the result, the
// link stays a link.
TEST(Output, LinkedDestinationIsWrittenThrough) {
    std::string dir = makeTempDir("output_link");
    mkdir((dir + "/real").c_str(), 0755);
    writeFileBytes(dir + "/real/out.IM0", "earlier");
    ASSERT_EQ(symlink("real/out.IM0", (dir + "/link.IM0").c_str()), 0);
    VOutputFile *o = VOutputOpen((dir + "/link.IM0").c_str(), "wb");
    ASSERT_NE(o, nullptr);
    put(o, "new");
    ASSERT_EQ(VOutputCommit(o), 0);
    EXPECT_EQ(entries(dir + "/real"), std::vector<std::string>{"out.IM0"});
    struct stat st;
    ASSERT_EQ(lstat((dir + "/link.IM0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFileBytes(dir + "/real/out.IM0"), "new");
}

// A destination that is a device (here behind a link) is written in place:
// renaming onto it would turn the device into a plain file. (The device is
// made in the test's own directory, so that a fault harms nothing else.)
TEST(Output, DeviceDestinationIsWrittenInPlace) {
    std::string dir = makeTempDir("output_device");
    std::string device = dir + "/null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device here";
    ASSERT_EQ(symlink("null", (dir + "/out.IM0").c_str()), 0);
    VOutputFile *o = VOutputOpen((dir + "/out.IM0").c_str(), "wb");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(VOutputTempPath(o)), dir + "/out.IM0");
    put(o, "data");
    EXPECT_EQ(VOutputCommit(o), 0);
    struct stat st;
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still a device";
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"null", "out.IM0"}));
    o = VOutputOpen(device.c_str(), "wb");
    ASSERT_NE(o, nullptr);
    VOutputAbandon(o);
    ASSERT_EQ(stat(device.c_str(), &st), 0) << "an abandon leaves the device";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A commit that cannot rename (the name is a directory) reports it and
// removes the temporary; so does a scene whose lengths cannot be completed.
TEST(Output, FailedCommitRemovesTheTemporary) {
    std::string dir = makeTempDir("output_fail");
    ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0755), 0);
    writeFileBytes(dir + "/taken/keep", "x");
    EXPECT_EQ(VOutputOpen((dir + "/taken").c_str(), "wb"), nullptr) << "a directory is refused at once";
    EXPECT_EQ(errno, EISDIR);
    // The name becomes a directory while the run writes.
    VOutputFile *o = VOutputOpen((dir + "/late").c_str(), "wb");
    ASSERT_NE(o, nullptr);
    put(o, "data");
    ASSERT_EQ(mkdir((dir + "/late").c_str(), 0755), 0);
    writeFileBytes(dir + "/late/keep", "x");
    errno = 0;
    EXPECT_EQ(VOutputCommit(o), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"late", "taken"}));

    useShippedEnvironment();
    writeFileBytes(dir + "/scene.IM0", "earlier");
    o = VOutputOpen((dir + "/scene.IM0").c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    put(o, "no header here, only text long enough to look for groups in");
    EXPECT_NE(VOutputCommitScene(o), 0);
    EXPECT_EQ(readFileBytes(dir + "/scene.IM0"), "earlier");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"late", "scene.IM0", "taken"}));
}

TEST(Output, CommittedSceneReadsBack) {
    useShippedEnvironment();
    std::string dir = makeTempDir("output_scene");
    std::string path = dir + "/s.IM0";
    Scene s(3, 2, 2, 8);
    for (size_t i = 0; i < s.voxels.size(); ++i) s.voxels[i] = static_cast<uint16_t>(i * 7);
    VHeader vh = makeHeader(s);
    VOutputFile *o = VOutputOpen(path.c_str(), "wb+");
    ASSERT_NE(o, nullptr);
    char g[6], e[6];
    int rc = VWriteHeader(VOutputStream(o), &vh, g, e);
    ASSERT_TRUE(rc == 0 || rc == 106 || rc == 107) << rc;
    std::vector<unsigned char> data(s.voxels.begin(), s.voxels.end());
    int n = 0;
    ASSERT_EQ(VWriteData(data.data(), 1, static_cast<int>(data.size()), VOutputStream(o), &n), 0);
    ASSERT_EQ(VOutputCommitScene(o), 0);
    EXPECT_EQ(readScene(path).voxels, s.voxels);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"s.IM0"});
    freeHeader(vh);
}

// Outputs not committed go when the process gives up: VOutputAbandonAll,
// VOutputRemoveAllNow (from a thread that ends the process), exit() and the
// signals of an interrupted or terminated run (named temporaries here:
// nameless ones cannot stay).
TEST(Output, UncommittedOutputsGoOnFailureExitAndSignals) {
    NamedTemporaries named;
    std::string dir = makeTempDir("output_abandon");
    std::string a = dir + "/a.IM0", b = dir + "/b.IM0";
    writeFileBytes(a, "earlier a");
    struct Case {
        const char *how;
        int status;
        void (*end)();
    } cases[] = {{"abandon all", 3, [] { VOutputAbandonAll(); _exit(3); }},
                 {"removed from another thread", 4,
                  [] {
                      std::thread([] {
                          VOutputRemoveAllNow();
                          _exit(4);
                      }).join();
                  }},
                 {"exit", 1, [] { std::exit(1); }},
                 {"SIGTERM", 128 + SIGTERM, [] { raise(SIGTERM); }},
                 {"SIGINT", 128 + SIGINT, [] { raise(SIGINT); }}};
    for (const Case &c : cases) {
        int status = inChild([&] {
            VOutputFile *x = VOutputOpen(a.c_str(), "wb");
            VOutputFile *y = VOutputOpen(b.c_str(), "wb");
            if (!x || !y) _exit(99);
            std::fputs("partial", VOutputStream(x));
            std::fflush(VOutputStream(x));
            c.end();
        });
        EXPECT_EQ(status, c.status) << c.how;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"a.IM0"}) << c.how;
        EXPECT_EQ(readFileBytes(a), "earlier a") << c.how;
    }
}

TEST(Output, SameFileByInodeOrByResolvedName) {
    std::string dir = makeTempDir("output_same");
    mkdir((dir + "/sub").c_str(), 0755);
    writeFileBytes(dir + "/in.IM0", "x");
    writeFileBytes(dir + "/other.IM0", "x");
    ASSERT_EQ(symlink("in.IM0", (dir + "/link.IM0").c_str()), 0);
    ASSERT_EQ(link((dir + "/in.IM0").c_str(), (dir + "/hard.IM0").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir + "/sublink").c_str()), 0);
    struct Case {
        std::string a, b;
        int same;
    } cases[] = {
        {dir + "/in.IM0", dir + "/in.IM0", 1},
        {dir + "/in.IM0", dir + "/link.IM0", 1},
        {dir + "/in.IM0", dir + "/hard.IM0", 1},
        {dir + "/in.IM0", dir + "/sub/../in.IM0", 1},
        {dir + "/in.IM0", dir + "/other.IM0", 0},
        // Files not there yet: the same name in the same directory.
        {dir + "/new.IM0", dir + "/sub/../new.IM0", 1},
        {dir + "/sub/new.IM0", dir + "/sublink/new.IM0", 1},
        {dir + "/new.IM0", dir + "/sub/new.IM0", 0},
        {dir + "/new.IM0", dir + "/in.IM0", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(VSameFile(c.a.c_str(), c.b.c_str()), c.same) << c.a << " / " << c.b;
}

TEST(Output, CheckOutputsNamesBothPaths) {
    std::string dir = makeTempDir("output_check");
    std::string in = dir + "/in.IM0", alias = dir + "/./in.IM0", out = dir + "/out.IM0", side = dir + "/../" +
                     baseName(dir) + "/out.IM0";
    writeFileBytes(in, "x");
    const char *inputs[] = {in.c_str(), nullptr};
    char msg[512] = "";
    const char *good[] = {out.c_str(), nullptr};
    EXPECT_EQ(VCheckOutputs(inputs, 2, good, 2, msg, sizeof msg), 0) << msg;

    const char *onInput[] = {out.c_str(), alias.c_str()};
    ASSERT_EQ(VCheckOutputs(inputs, 2, onInput, 2, msg, sizeof msg), 1);
    EXPECT_NE(std::string(msg).find(alias), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find(in), std::string::npos) << msg;

    const char *twice[] = {out.c_str(), side.c_str()};
    ASSERT_EQ(VCheckOutputs(inputs, 1, twice, 2, msg, sizeof msg), 1);
    EXPECT_NE(std::string(msg).find(out), std::string::npos) << msg;
    EXPECT_NE(std::string(msg).find(side), std::string::npos) << msg;
}

// One run holds the lock; another is refused with the message naming the
// file until the first commits, and a killed holder frees it.
TEST(Output, LockRefusesASecondRun) {
    std::string dir = makeTempDir("output_lock");
    std::string path = dir + "/scaleImage.IM0";
    char msg[512] = "";
    ASSERT_EQ(VOutputLock(path.c_str(), msg, sizeof msg), 0) << msg;
    EXPECT_EQ(VOutputLock(path.c_str(), msg, sizeof msg), 0) << "taken again by its holder";

    CommandResult other = otherRunLocks(path);
    EXPECT_EQ(other.status, 10) << other.output;
    EXPECT_EQ(other.output, "another run is writing " + path + "\n");

    VOutputFile *o = VOutputOpen(path.c_str(), "wb");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(VOutputCommit(o), 0);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"scaleImage.IM0"}) << "commit releases the lock";
    other = otherRunLocks(path);
    EXPECT_EQ(other.status, 0) << other.output;

    // A holder killed outright leaves its lock file, but not the lock.
    EXPECT_EQ(inChild([&] {
                  if (VOutputLock(path.c_str(), nullptr, 0) == 0) raise(SIGKILL);
              }),
              128 + SIGKILL);
    EXPECT_EQ(VOutputLock(path.c_str(), msg, sizeof msg), 0) << msg;
    VOutputUnlock(path.c_str());
    EXPECT_EQ(entries(dir), std::vector<std::string>{"scaleImage.IM0"});
}

// A lock file's name taken by a link (to a file it must not touch) or a
// pipe: the lock is refused with the lock file named, and the link's target
// is left alone.
TEST(Output, LockIsNotTakenThroughAPlantedFile) {
    std::string dir = makeTempDir("output_lock_planted");
    std::string path = dir + "/affn_image.IM0", lock = dir + "/.affn_image.IM0.orvelan-lock";
    writeFileBytes(dir + "/victim", "precious");
    chmod((dir + "/victim").c_str(), 0600);
    ASSERT_EQ(symlink("victim", lock.c_str()), 0);
    char msg[512] = "";
    EXPECT_EQ(VOutputLock(path.c_str(), msg, sizeof msg), -1);
    EXPECT_NE(std::string(msg).find(lock), std::string::npos) << msg;
    EXPECT_EQ(readFileBytes(dir + "/victim"), "precious");
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(VOutputLock(path.c_str(), msg, sizeof msg), -1) << "a pipe is no lock file";
    EXPECT_NE(std::string(msg).find(lock), std::string::npos) << msg;
}

// The temporary's name taken by something else between the last write and
// the commit. A temporary written through its stream is committed from the
// file the run made, whatever the name holds now; one that writers open by
// name is committed from the name only when it is a regular file of this
// user with one link (its writer may have replaced it), and refused
// otherwise. A refusal leaves the earlier file; the link's target is never
// touched.
TEST(Output, SwappedTemporaryIsNotCommitted) {
    struct Case {
        const char *what;
        bool byName;
        int swap;              // 0 a link to the victim, 1 another user's file, 2 a file of ours
        const char *expected;  // the destination after the commit, or nullptr: refused
    } cases[] = {
        {"stream, a link", false, 0, "the result"},
        {"stream, another user's file", false, 1, "the result"},
        {"stream, a file of ours", false, 2, "the result"},
        {"by name, a link", true, 0, nullptr},
        {"by name, another user's file", true, 1, nullptr},
        {"by name, a writer's own replacement", true, 2, "replaced"},
    };
    NamedTemporaries named;
    for (const Case &c : cases) {
        std::string dir = makeTempDir("output_swap");
        std::string path = dir + "/out.IM0", victim = dir + "/victim";
        writeFileBytes(path, "earlier");
        writeFileBytes(victim, "precious");
        VOutputFile *o = c.byName ? VOutputOpenNamed(path.c_str(), "wb") : VOutputOpen(path.c_str(), "wb");
        ASSERT_NE(o, nullptr) << c.what;
        std::string temp = VOutputTempPath(o);
        put(o, "the result");
        ASSERT_EQ(std::fflush(VOutputStream(o)), 0);
        ASSERT_EQ(unlink(temp.c_str()), 0) << c.what;
        if (c.swap == 0) {
            ASSERT_EQ(symlink("victim", temp.c_str()), 0);
        } else {
            writeFileBytes(temp, "replaced");
            if (c.swap == 1 && chown(temp.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file away here";
        }
        errno = 0;
        int rc = VOutputCommit(o);
        if (c.expected) {
            EXPECT_EQ(rc, 0) << c.what << ": " << std::strerror(errno);
            EXPECT_EQ(readFileBytes(path), c.expected) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(readFileBytes(path), "earlier") << c.what;
        }
        EXPECT_EQ(readFileBytes(victim), "precious") << c.what;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what << ": the destination is no link";
        // What is left: the earlier or new file, the victim, and whatever
        // was planted under the temporary's name when it was not ours.
        std::vector<std::string> left = entries(dir);
        left.erase(std::remove(left.begin(), left.end(), baseName(temp)), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"out.IM0", "victim"})) << c.what;
    }
}

// Sets or clears a file's immutable flag; false where that cannot be done
// (no root, a file system without it).
static bool setImmutable(const std::string &path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

// Several outputs committed as one step: a failure at any replacement, or
// a destination that cannot be replaced, leaves every earlier file
// byte-identical (and no file where there was none), and nothing else in
// the directories; otherwise all are new.
TEST(Output, SeveralOutputsAreCommittedAllOrNone) {
    struct Case {
        const char *what;
        bool named;
        int failAt;       // the replacement that fails (1..3), 0 none
        int block;        // 1: the third destination becomes a directory; 2: the second is immutable
        int failed;       // the index reported
    } cases[] = {
        {"all new", false, 0, 0, -1},
        {"all new (named)", true, 0, 0, -1},
        {"first fails", false, 1, 0, 0},
        {"second fails", false, 2, 0, 1},
        {"third fails", false, 3, 0, 2},
        {"third fails (named)", true, 3, 0, 2},
        {"third is a directory now", false, 0, 1, 2},
        {"second is immutable", false, 0, 2, 1},
    };
    for (const Case &c : cases) {
        std::string dir = makeTempDir("output_group");
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        const std::string paths[] = {dir + "/map.IM0", dir + "/sub/voronoi.IM0", dir + "/map.json"};
        writeFileBytes(paths[0], "earlier map");
        writeFileBytes(paths[1], "earlier voronoi");
        // paths[2] is new: a failure must not leave it.
        v_output_test_settings(c.named, 0);
        VOutputFile *outs[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < 3; ++i) {
            outs[i < 2 ? i : 3] = VOutputOpen(paths[i].c_str(), "wb");
            ASSERT_NE(outs[i < 2 ? i : 3], nullptr) << c.what;
            put(outs[i < 2 ? i : 3], "new " + std::to_string(i));
        }
        if (c.block == 1) {
            ASSERT_EQ(mkdir(paths[2].c_str(), 0755), 0);
            writeFileBytes(paths[2] + "/keep", "x");
        }
        if (c.block == 2 && !setImmutable(paths[1], true)) {
            for (VOutputFile *o : outs) VOutputAbandon(o);
            std::printf("skipped \"%s\": no immutable files here\n", c.what);
            continue;
        }
        v_output_test_settings(c.named, c.failAt);
        int failed = 99;
        errno = 0;
        int rc = VOutputCommitAll(outs, 4, &failed);  // a NULL entry (index 2) is skipped
        int error = errno;
        v_output_test_settings(0, 0);
        if (c.block == 2) setImmutable(paths[1], false);
        EXPECT_EQ(failed, c.failed < 2 ? c.failed : 3) << c.what;
        if (c.failed < 0) {
            EXPECT_EQ(rc, 0) << c.what << ": " << std::strerror(error);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(readFileBytes(paths[i]), "new " + std::to_string(i)) << c.what;
            EXPECT_EQ(entries(dir), (std::vector<std::string>{"map.IM0", "map.json", "sub"})) << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(error, c.block == 1 ? EISDIR : c.block == 2 ? EPERM : EIO) << c.what;
            EXPECT_EQ(readFileBytes(paths[0]), "earlier map") << c.what;
            EXPECT_EQ(readFileBytes(paths[1]), "earlier voronoi") << c.what;
            EXPECT_EQ(entries(dir), c.block == 1 ? (std::vector<std::string>{"map.IM0", "map.json", "sub"})
                                                 : (std::vector<std::string>{"map.IM0", "sub"}))
                << c.what;
        }
        EXPECT_EQ(entries(dir + "/sub"), std::vector<std::string>{"voronoi.IM0"}) << c.what;
    }
}

// Runs that commit an image and its sidecar onto the same names at the same
// moment: the pair left is always one run's.
TEST(Output, ConcurrentCommitsNeverMixTheirPairs) {
    std::string dir = makeTempDir("output_pairs");
    const std::string image = dir + "/out.nii.gz", sidecar = dir + "/out.json";
    const int runs = 4, trials = 60;
    for (int t = 0; t < trials; ++t) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int r = 0; r < runs; ++r) {
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                VOutputFile *pair[2] = {VOutputOpen(image.c_str(), "wb"), VOutputOpen(sidecar.c_str(), "wb")};
                if (!pair[0] || !pair[1]) _exit(2);
                std::string id = "run " + std::to_string(r) + std::string(4096 * (r + 1), '.');
                for (VOutputFile *o : pair) std::fputs(id.c_str(), VOutputStream(o));
                char byte;
                if (read(go[0], &byte, 1) != 0) _exit(3);  // all start their commits together
                _exit(VOutputCommitAll(pair, 2, nullptr) == 0 ? 0 : 1);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        usleep(20000);
        close(go[1]);
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << t;
        }
        ASSERT_EQ(readFileBytes(image), readFileBytes(sidecar)) << "trial " << t;
        ASSERT_EQ(entries(dir), (std::vector<std::string>{"out.json", "out.nii.gz"})) << "trial " << t;
    }
}

// Sizes read as people read them, rounded up; an output larger than its
// file system's free space refused with both, a device written in place
// and a size that fits let through.
TEST(Output, RoomCheckSaysTheSizeAndTheFreeSpace) {
    const struct {
        long long bytes;
        const char *text;
    } sizes[] = {{0, "0 KB"}, {1, "1 KB"}, {1024, "1 KB"}, {1025, "2 KB"}, {1023 * 1024, "1023 KB"},
                 {1024 * 1024, "1 MB"}, {1536 * 1024, "1.5 MB"}, {137ll << 20, "137 MB"},
                 {(1ll << 40) + 1, "1.1 TB"}, {5ll << 50, "5 PB"}};
    for (const auto &c : sizes) {
        char text[32];
        VByteCount(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
    std::string dir = makeTempDir("output_room");
    char msg[512] = "";
    EXPECT_EQ(VOutputCheckRoom((dir + "/small.IM0").c_str(), 4096, msg, sizeof msg), 0);
    EXPECT_EQ(VOutputCheckRoom("/dev/null", 1ll << 60, msg, sizeof msg), 0);
    ASSERT_EQ(VOutputCheckRoom((dir + "/huge.IM0").c_str(), 1ll << 60, msg, sizeof msg), 1);
    const std::string line = msg;
    EXPECT_EQ(line.find("the output file " + dir + "/huge.IM0 needs 1024 PB and its file system has "), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 5), " free") << line;
}
