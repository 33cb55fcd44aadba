// The error code table, the error log and the background job list, each
// test in its own working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "scene_fixture.h"
#include "vheader.h"

using namespace scenetest;

namespace {

// Runs each test in its own new directory, because the log, the job list and its temporary are
// opened by relative names. The working directory and ORVELAN_ENV belong to the whole process, so
// SetUp saves both and TearDown puts them back. ErrorCodes, ErrorLog and BgStatus are aliases of
// this one fixture.
class InWorkDir : public ::testing::Test {
  protected:
    void SetUp() override {
        useShippedEnvironment();
        // Read after useShippedEnvironment, as a std::string cannot be built from the null that
        // getenv gives for an unset variable. The shipped table is later found through this value
        // too.
        savedEnv_ = std::getenv("ORVELAN_ENV");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd_ = cwd;
        dir_ = makeTempDir("errors");
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
        setenv("ORVELAN_ENV", savedEnv_.c_str(), 1);
    }
    // An environment whose ERROR_CODES holds the given text.
    void useErrorCodes(const std::string &text) {
        // May be called again within a test: mkdir then fails on the existing directories, which
        // is ignored, and the new text takes the place of the old.
        std::string env = dir_ + "/env";
        mkdir(env.c_str(), 0755);
        mkdir((env + "/FILES").c_str(), 0755);
        writeFileBytes(env + "/FILES/ERROR_CODES", text);
        setenv("ORVELAN_ENV", env.c_str(), 1);
    }
    // Each line carries its own number, so a decoded message tells which line of the table was
    // picked.
    static std::string numberedLines(int n) {
        std::string t;
        for (int i = 1; i <= n; ++i) t += "text of line " + std::to_string(i) + "\n";
        return t;
    }
    std::string savedEnv_, savedCwd_, dir_;
};

// The layout of ctime, its closing newline included, so a record needs no newline of its own after
// the time. The day may be padded with a space.
const char *kTimePattern = "[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]{4}\n";

}  // namespace

using ErrorCodes = InWorkDir;

TEST_F(ErrorCodes, EachRangeMapsToItsLine) {
    useErrorCodes(numberedLines(112));
    const std::pair<int, int> table[] = {{0, 2},     {8, 10},    {100, 11},  {105, 16},  {107, 18},
                                         {200, 19},  {291, 110}, {400, 111}, {401, 112}};
    for (const auto &row : table) {
        char msg[200] = "";
        EXPECT_EQ(VDecodeError("proc", "func", row.first, msg), 0) << row.first;
        EXPECT_EQ(std::string(msg), "text of line " + std::to_string(row.second)) << row.first;
    }
    // Every lookup was logged.
    std::string log = readFileBytes("3DORVELAN.ERR");
    EXPECT_NE(log.find("Error Message  : text of line 112\n\n"), std::string::npos);
    size_t records = 0;
    for (size_t at = 0; (at = log.find("\nProcess Name   : proc\n", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, 9u);
}

TEST_F(ErrorCodes, ShippedTableHasAShortTextForEveryCode) {
    std::string shipped = readFileBytes(savedEnv_ + "/FILES/ERROR_CODES");
    // One heading and 9 + 8 + 92 + 2 codes make 112 lines.
    EXPECT_EQ(std::count(shipped.begin(), shipped.end(), '\n'), 112);
    for (int code = 0; code <= 401; ++code) {
        // Codes in the gaps must be skipped, since VDecodeError ends the process on them. The loop
        // bound closes the last range.
        bool valid = code <= 8 || (code >= 100 && code <= 107) || (code >= 200 && code <= 291) || code >= 400;
        if (!valid) continue;
        char msg[200] = "";
        ASSERT_EQ(VDecodeError("p", "f", code, msg), 0) << code;
        EXPECT_GT(std::strlen(msg), 5u) << code;
        EXPECT_LT(std::strlen(msg), 120u) << code;
    }
    char msg[200];
    VDecodeError("p", "f", 105, msg);
    EXPECT_NE(std::string(msg).find("ORVELAN1.0"), std::string::npos);
}

TEST_F(ErrorCodes, MissingOrShortTablesLeaveTheBufferUntouched) {
    char msg[200] = "untouched";
    useErrorCodes(numberedLines(17));
    EXPECT_EQ(VDecodeError("p", "f", 107, msg), 4);  // needs line 18
    EXPECT_STREQ(msg, "untouched");
    EXPECT_EQ(VDecodeError("p", "f", 106, msg), 0);  // line 17, the last one
    EXPECT_STREQ(msg, "text of line 17");
    std::strcpy(msg, "untouched");
    useErrorCodes("");
    EXPECT_EQ(VDecodeError("p", "f", 0, msg), 4);
    unlink((dir_ + "/env/FILES/ERROR_CODES").c_str());
    EXPECT_EQ(VDecodeError("p", "f", 0, msg), 4);
    // An unset variable has a result of its own, 7, apart from the 4 of a missing or short table.
    unsetenv("ORVELAN_ENV");
    EXPECT_EQ(VDecodeError("p", "f", 0, msg), 7);
    EXPECT_STREQ(msg, "untouched");
    // Index 1, because a record opens with a newline.
    EXPECT_EQ(readFileBytes("3DORVELAN.ERR").find("Process Name   : p\n"), 1u);  // only the line-17 record
}

TEST_F(ErrorCodes, LongLinesAreCutAndDoNotShiftTheTable) {
    // If the rest of the long line were taken for a line of its own, code 1 would yield more L's
    // instead of the third line.
    std::string table = "header\n" + std::string(500, 'L') + "\nline three\n";
    useErrorCodes(table);
    char msg[200];
    std::memset(msg, 0, sizeof msg);
    ASSERT_EQ(VDecodeError("p", "f", 0, msg), 0);
    // 199 characters and the terminating NUL fill a 200-byte message buffer.
    EXPECT_EQ(std::string(msg), std::string(199, 'L'));
    ASSERT_EQ(VDecodeError("p", "f", 1, msg), 0);
    EXPECT_STREQ(msg, "line three");
}

using ErrorLog = InWorkDir;

TEST_F(ErrorLog, RecordsAreAppendedInTheirFourLines) {
    ASSERT_EQ(VWriteError("slabdist", "run_master", "first message"), 0);
    ASSERT_EQ(VWriteError("regridder", "abort", "second"), 0);
    std::string log = readFileBytes("3DORVELAN.ERR");
    std::string record = std::string("\nProcess Name   : %s\nFunction Name  : %s\nError Occurred : ") + kTimePattern +
                         "Error Message  : %s\n\n";
    // Each replace takes the first %s still left, so the order must be process, function, message.
    // The texts go into the regex unescaped and must hold no special characters.
    auto expand = [&](const char *p, const char *f, const char *m) {
        std::string r = record;
        r.replace(r.find("%s"), 2, p);
        r.replace(r.find("%s"), 2, f);
        r.replace(r.find("%s"), 2, m);
        return r;
    };
    // regex_match has to cover the whole log, so stray text before, between or after the two
    // records fails.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(expand("slabdist", "run_master", "first message") + expand("regridder", "abort", "second"))))
        << log;
}

TEST_F(ErrorLog, LongTextsAreCutWithinTheirLines) {
    std::string big(400, 'x');
    ASSERT_EQ(VWriteError(big.c_str(), "f", big.c_str()), 0);
    std::string log = readFileBytes("3DORVELAN.ERR");
    size_t p = log.find("Process Name   : ");
    size_t nl = log.find('\n', p);
    // The label takes 17 characters, which leaves 180 of the 400 x's: 17 + 180 and two newlines
    // are 199, and a NUL makes 200.
    EXPECT_EQ(nl - p + 2, 199u);  // the leading empty line, the text and its newline in 200 bytes
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

TEST_F(ErrorLog, UnopenableLogGivesFour) {
    // A directory in the log's place cannot be opened for writing, whatever the user's
    // permissions.
    ASSERT_EQ(mkdir("3DORVELAN.ERR", 0755), 0);
    EXPECT_EQ(VWriteError("p", "f", "m"), 4);
}

TEST_F(ErrorLog, FailedWriteIsFatalAndShowsTheRecord) {
    // /dev/full opens normally but refuses the data with a full-disk error, so this reaches the
    // failure after the open, not the return of 4.
    ASSERT_EQ(symlink("/dev/full", "3DORVELAN.ERR"), 0);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            VWriteError("proc", "func", "the message");
        },
        ::testing::ExitedWithCode(255),
        "Can not write error message to disk file 3DORVELAN\\.ERR under the current directory\n\n"
        "Process Name   : proc\nFunction Name  : func\n.*Error Message  : the message\n\n$");
}

using BgStatus = InWorkDir;

// The caller's process id in the second field marks a line for removal, and both such lines go. A
// line without a second field and one longer than 300 characters must survive whole, and the entry
// ended by a NUL comes back ended by a newline.
TEST_F(BgStatus, RemovesTheCallersLineAndKeepsTheOthers) {
    std::string me = std::to_string(getpid());
    std::string longLine = "job 1500 " + std::string(300, 'q');
    // Lines end at a newline or a NUL; empty lines and an unended last line are dropped.
    writeFileBytes("BG_STATUS.COM", "job 1200 first\n\njob " + me + " mine\n" + longLine + "\nnospace\njob 1300 last" +
                                        std::string(1, '\0') + "job " + me + "\njob 1400 unended");
    ASSERT_EQ(VRemoveBgStatusEntry(), 0);
    EXPECT_EQ(readFileBytes("BG_STATUS.COM"), "job 1200 first\n" + longLine + "\nnospace\njob 1300 last\n");
    EXPECT_EQ(access("BG_TEMP", F_OK), -1);
}

TEST_F(BgStatus, MissingListOrUncreatableTemporaryChangeNothing) {
    EXPECT_EQ(VRemoveBgStatusEntry(), 4);
    EXPECT_EQ(access("BG_TEMP", F_OK), -1);
    EXPECT_EQ(access("BG_STATUS.COM", F_OK), -1);

    std::string list = "job " + std::to_string(getpid()) + " mine\njob 1 other\n";
    writeFileBytes("BG_STATUS.COM", list);
    // A directory of that name keeps the temporary from being created. The list must then stay as
    // it was, the caller's own line included.
    ASSERT_EQ(mkdir("BG_TEMP", 0755), 0);
    EXPECT_EQ(VRemoveBgStatusEntry(), 4);
    EXPECT_EQ(readFileBytes("BG_STATUS.COM"), list);
}
