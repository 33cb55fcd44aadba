#include "guard.h"
#include "hosts_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scene_fixture.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What orvelan lists and then forgets: only what is still listed when the
// pipe closes goes, a directory with its files, a link without its target,
// and a relative path never.
TEST(Keeper, RemovesWhatIsStillListedWhenOrvelanIsGone) {
    std::string dir = scenetest::makeTempDir("keeper");
    const std::string work = dir + "/work", kept = dir + "/kept.tmp", staged = dir + "/.out.orvelan-tmp-x.nii.gz";
    const std::string target = dir + "/target", link = dir + "/link";
    mkdir(work.c_str(), 0700);
    mkdir((work + "/sub").c_str(), 0700);
    scenetest::writeFileBytes(work + "/sub/input.IM0", "scene");
    scenetest::writeFileBytes(kept, "committed");
    scenetest::writeFileBytes(staged, "half");
    scenetest::writeFileBytes(target, "someone's file");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    scenetest::writeFileBytes(dir + "/relative", "x");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string requests = "+" + work + "\n+" + kept + "\n+" + staged + "\n+" + link + "\n-" + kept +
                           "\n+relative\n+" + dir + "/missing\n";
    ASSERT_EQ(write(fds[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    close(fds[1]);
    EXPECT_TRUE(orvelan::keepUntilClosed(fds[0], 1.0).empty());
    close(fds[0]);
    EXPECT_FALSE(exists(work));
    EXPECT_FALSE(exists(staged));
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(scenetest::readFileBytes(target), "someone's file");
    EXPECT_EQ(scenetest::readFileBytes(kept), "committed");
    EXPECT_TRUE(exists(dir + "/relative"));
}

TEST(HostsFile, EveryLineIsAHostWithAnOptionalCount) {
    const std::pair<const char *, const char *> cases[] = {
        {"node1:4\nnode2:4\n", ""},
        {"# cluster\n\n  node-1.example.org:16   # big\r\nnode_2\n", ""},
        {"node1:2 ifhn=10.0.0.1\n", ""},
        {"", "no host in the file"},
        {"# only\n", "no host in the file"},
        {"localhost:abc\n", "line 1: 'localhost:abc': the count is not a whole number from 1 to 65535"},
        {"a:1\nlocalhost:-3\n", "line 2: 'localhost:-3': the count is not a whole number from 1 to 65535"},
        {"a:0\n", "line 1: 'a:0': the count is not a whole number from 1 to 65535"},
        {"a:65536\n", "line 1: 'a:65536': the count is not a whole number from 1 to 65535"},
        {"a:\n", "line 1: 'a:': the count is not a whole number from 1 to 65535"},
        {":4\n", "line 1: ':4': no host name before the ':'"},
        {"no$host\n", "line 1: 'no$host': a host name holds letters, digits, '.', '-' and '_' only"},
        {"a:2 extra\n", "line 1: 'a:2 extra': after the host only NAME=VALUE words of the launcher"},
        {"a\n\x01\x02\n", "line 2: not text (a control byte)"},
    };
    for (const auto &c : cases) EXPECT_EQ(orvelan::hostsTextProblem(c.first), c.second) << c.first;
}

}  // namespace
