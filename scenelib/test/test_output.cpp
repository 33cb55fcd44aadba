// Safe outputs: the temporary beside the destination, commit by rename,
// abandon on failure, exit and signals, the same-file test behind the
// refusal of outputs that would replace an input, and the lock on
// fixed-name outputs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene_fixture.h"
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

TEST(Output, TemporaryIsHiddenBesideTheDestinationWithTheExtensionLast) {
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
        VOutputFile *o = VOutputOpen((dir + "/" + c.name).c_str(), "wb");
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
    EXPECT_EQ(std::string(VOutputTempPath(o)).find(dir + "/real/"), 0u) << VOutputTempPath(o);
    put(o, "new");
    ASSERT_EQ(VOutputCommit(o), 0);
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
// exit() and the signals of an interrupted or terminated run.
TEST(Output, UncommittedOutputsGoOnFailureExitAndSignals) {
    std::string dir = makeTempDir("output_abandon");
    std::string a = dir + "/a.IM0", b = dir + "/b.IM0";
    writeFileBytes(a, "earlier a");
    struct Case {
        const char *how;
        int status;
        void (*end)();
    } cases[] = {{"abandon all", 3, [] { VOutputAbandonAll(); _exit(3); }},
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
