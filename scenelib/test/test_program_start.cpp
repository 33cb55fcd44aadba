// The environment the programs choose for themselves, and the line that
// explains a header that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "scene_fixture.h"
#include "venvironment.h"
#include "vprogram.h"

using namespace scenetest;

namespace {

// Saves ORVELAN_ENV and puts it back after the test.
class KeepsEnvironment : public ::testing::Test {
  protected:
    // The test bodies unset or overwrite the variable, so its value has to be taken before they
    // run; the string returned here is what TearDown writes back.
    void SetUp() override { saved_ = useShippedEnvironment(); }
    void TearDown() override { setenv("ORVELAN_ENV", saved_.c_str(), 1); }
    std::string saved_;
};

// mkdir makes one level at a time, so each parent is made in turn: for "/tmp/p/env" the loop tries
// "/", "/tmp" and "/tmp/p". Results are ignored because a level that exists already just fails
// with EEXIST.
void makeEnvironmentAt(const std::string &dir) {
    for (size_t slash = 1; slash != std::string::npos; slash = dir.find('/', slash + 1))
        mkdir(dir.substr(0, slash).c_str(), 0755);
    // The loop ends at the last slash, so the final component needs its own call.
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/FILES").c_str(), 0755);
    writeFileBytes(dir + "/FILES/SCENE_V1.0.SPC", "0008 0000 UL x\n");
}

// A zero return becomes "(none)", which equals no directory path, so a failed lookup cannot pass
// for a found one.
std::string chosenFor(const std::string &exe) {
    char dir[4096];
    return VSuiteEnvironmentDir(exe.c_str(), dir, sizeof dir) ? std::string(dir) : std::string("(none)");
}

TEST(SuiteEnvironment, InstalledBesideTheExecutableElseTheSourceTree) {
    std::string prefix = makeTempDir("prefix");
    std::string exe = prefix + "/bin/slabdist";
    // Must run before makeEnvironmentAt: the same executable path is asked again afterwards, and
    // only the new directory changes the answer.
    EXPECT_EQ(chosenFor(exe), SUITE_SOURCE_ENV_DIR) << "nothing installed beside it yet";
    EXPECT_EQ(chosenFor(""), SUITE_SOURCE_ENV_DIR) << "executable unknown";
    // The directory is found by going from bin up to the prefix and down into share, so an
    // installed tree can be moved as a whole.
    makeEnvironmentAt(prefix + "/share/orvelan/environment");
    EXPECT_EQ(chosenFor(exe), prefix + "/share/orvelan/environment");

    // "/share/orvelan/environment" alone has 26 characters, so 8 bytes cannot hold the result. The
    // call must then return 0 and leave an empty string, not a truncated path.
    char tiny[8];
    EXPECT_EQ(VSuiteEnvironmentDir(exe.c_str(), tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

TEST_F(KeepsEnvironment, UnsetOrEmptyIsChosenAGivenValueStays) {
    unsetenv("ORVELAN_ENV");
    EXPECT_EQ(VUseSuiteEnvironment("slabdist"), V_ENV_CHOSEN);
    ASSERT_NE(std::getenv("ORVELAN_ENV"), nullptr);
    // Has to be an ASSERT: a std::string is built from this pointer below, which is undefined for
    // null.
    ASSERT_NE(VChosenEnvironment(), nullptr);
    EXPECT_STREQ(std::getenv("ORVELAN_ENV"), VChosenEnvironment());
    struct stat st;
    // The chosen directory must really hold the scene dictionary, not merely be named in the
    // variable.
    EXPECT_EQ(stat((std::string(VChosenEnvironment()) + "/FILES/SCENE_V1.0.SPC").c_str(), &st), 0);

    // An empty value counts as unset, and a null program name is accepted.
    setenv("ORVELAN_ENV", "", 1);
    EXPECT_EQ(VUseSuiteEnvironment(nullptr), V_ENV_CHOSEN);
    EXPECT_STRNE(std::getenv("ORVELAN_ENV"), "");

    // The test creates nothing at this path: a value the user gave is kept even when no
    // dictionaries are there.
    setenv("ORVELAN_ENV", "/given/by/the/user", 1);
    EXPECT_EQ(VUseSuiteEnvironment("slabdist"), V_ENV_GIVEN);
    EXPECT_STREQ(std::getenv("ORVELAN_ENV"), "/given/by/the/user");
}

// ---- the explanation of an unreadable header

std::string bytesWith(size_t size, size_t offset, const std::string &magic) {
    // The magic replaces as many zero bytes as it has, so the size stays as asked: with 352, 344
    // and four bytes, it fills 344 to 347 and four zeros follow.
    std::string b(size, '\0');
    b.replace(offset, magic.size(), magic);
    return b;
}

// In expected, "@" stands for the whole temporary directory and "#" for its last component. The
// name also becomes part of the test's name, so it may hold only letters, digits and underscores.
struct HintCase {
    const char *name;
    const char *file;          // written in the test's directory
    std::string bytes;
    const char *expected;      // after "<dir>/"; "" when no line is expected
};

// googletest calls this when it prints a parameter; without it a failure would dump the raw bytes
// of the struct.
void PrintTo(const HintCase &c, std::ostream *os) { *os << c.name; }

class ForeignFile : public KeepsEnvironment, public ::testing::WithParamInterface<HintCase> {};

TEST_P(ForeignFile, SaysWhatItIsAndHowToConvertIt) {
    const HintCase &c = GetParam();
    std::string dir = makeTempDir(c.name);
    std::string path = dir + "/" + c.file;
    writeFileBytes(path, c.bytes);
    // 100 is the status VReadHeader gives when the recognition code is missing, as with a file of
    // another format.
    const char *hint = VHeaderProblemHint(path.c_str(), 100);
    std::string expected = std::string(c.expected);
    // Null is the right answer here, so the case must end before a string is built from hint.
    if (expected.empty()) {
        EXPECT_EQ(hint, nullptr) << hint;
        return;
    }
    ASSERT_NE(hint, nullptr);
    // The suggested command converts the file where the user stands.
    size_t at = 0;
    while ((at = expected.find("@", at)) != std::string::npos) expected.replace(at, 1, dir);
    // "#": the name of the directory, for a DICOM series.
    if ((at = expected.find('#')) != std::string::npos) expected.replace(at, 1, dir.substr(dir.rfind('/') + 1));
    // With dir "/tmp/d7", "im0convert @/ #.IM0" has by now become "im0convert /tmp/d7/ d7.IM0".
    EXPECT_EQ(std::string(hint), expected);
}

// A known extension is replaced in the suggested name (head.nrrd gives head.IM0), another is kept
// (scan.dat gives scan.dat.IM0), and a path with a space is quoted. The two gzip cases hold the
// same bytes, so only the file name decides between converting and uncompressing.
INSTANTIATE_TEST_SUITE_P(
    Formats, ForeignFile,
    ::testing::Values(
        HintCase{"nifti1_by_its_magic", "scan", bytesWith(352, 344, std::string("n+1\0", 4)),
                 "@/scan: not an IM0 scene but a NIfTI image; convert it with: im0convert @/scan scan.IM0"},
        HintCase{"nifti2_by_its_magic", "scan.dat", bytesWith(540, 4, std::string("n+2\0", 4)),
                 "@/scan.dat: not an IM0 scene but a NIfTI image; convert it with: im0convert @/scan.dat scan.dat.IM0"},
        HintCase{"compressed_nifti_with_a_space", "my brain.nii.gz", "\x1f\x8b\x08\x00 compressed",
                 "@/my brain.nii.gz: not an IM0 scene but a NIfTI image; convert it with: im0convert '@/my brain.nii.gz' "
                 "'my brain.IM0'"},
        HintCase{"nrrd", "head.nrrd", "NRRD0004\ntype: uchar\n",
                 "@/head.nrrd: not an IM0 scene but an NRRD image; convert it with: im0convert @/head.nrrd head.IM0"},
        HintCase{"metaimage_by_its_text", "head.raw", "ObjectType = Image\nNDims = 3\n",
                 "@/head.raw: not an IM0 scene but a MetaImage; convert it with: im0convert @/head.raw head.raw.IM0"},
        HintCase{"dicom_by_its_preamble", "IM_0001", bytesWith(200, 128, "DICM"),
                 "@/IM_0001: not an IM0 scene but a DICOM file; convert its series with: im0convert @/ #.IM0"},
        HintCase{"compressed_scene", "scan.IM0.gz", "\x1f\x8b\x08\x00 compressed",
                 "@/scan.IM0.gz: not an IM0 scene but a gzip-compressed file; uncompress it with: gunzip -k "
                 "@/scan.IM0.gz"},
        HintCase{"a_broken_scene_is_no_foreign_image", "cut.IM0", std::string("\0\x08\0\0\0\0\0\x04", 8), ""}),
    [](const ::testing::TestParamInfo<HintCase> &c) { return std::string(c.param.name); });

TEST_F(KeepsEnvironment, MissingDictionariesNameTheVariable) {
    std::string scene = makeTempDir("dictionaries") + "/a.IM0";
    writeFileBytes(scene, std::string("\0\x08\0\0", 4));

    unsetenv("ORVELAN_ENV");
    // Status 7 goes with an unset variable, 103 with a directory that lacks the dictionary; each
    // has its own wording.
    ASSERT_NE(VHeaderProblemHint(scene.c_str(), 7), nullptr);
    EXPECT_EQ(std::string(VHeaderProblemHint(scene.c_str(), 7)),
              scene + ": the data dictionaries are missing: ORVELAN_ENV is not set (it names the directory that holds "
                      "FILES/SCENE_V1.0.SPC)");

    std::string empty = makeTempDir("emptyenv");
    setenv("ORVELAN_ENV", empty.c_str(), 1);
    ASSERT_NE(VHeaderProblemHint(scene.c_str(), 103), nullptr);
    EXPECT_EQ(std::string(VHeaderProblemHint(scene.c_str(), 103)),
              scene + ": the data dictionaries are missing: ORVELAN_ENV=" + empty + " has no FILES/SCENE_V1.0.SPC");
    // The dictionaries are still missing here, yet status 100 gives no line: the status selects
    // the explanation, not the environment alone.
    EXPECT_EQ(VHeaderProblemHint(scene.c_str(), 100), nullptr);
}

// What each launcher's variables say, the first rank found deciding.
TEST(LaunchPosition, ReadsTheLaunchersVariables) {
    const char *const names[] = {"PMI_RANK", "PMI_SIZE", "PMIX_RANK", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE"};
    // Rank -1 means no launcher, -2 a rank that is no number; size 0 means unknown. "one" gives -2
    // and "4x" gives size 0, while an empty PMI_RANK is passed over and PMIX_RANK decides.
    struct Row {
        std::vector<std::pair<const char *, const char *>> set;
        int rank, size;
    } rows[] = {
        {{}, -1, 0},
        {{{"PMI_RANK", "0"}, {"PMI_SIZE", "4"}}, 0, 4},
        {{{"PMI_RANK", "3"}, {"PMI_SIZE", "4"}, {"OMPI_COMM_WORLD_RANK", "0"}}, 3, 4},
        {{{"PMIX_RANK", "2"}}, 2, 0},
        {{{"OMPI_COMM_WORLD_RANK", "0"}, {"OMPI_COMM_WORLD_SIZE", "9"}}, 0, 9},
        {{{"PMI_RANK", "one"}, {"PMI_SIZE", "4"}}, -2, 4},
        {{{"PMI_RANK", "0"}, {"PMI_SIZE", "4x"}}, 0, 0},
        {{{"PMI_RANK", ""}, {"PMIX_RANK", "1"}}, 1, 0},
    };
    // Copies are needed, since a pointer from getenv may not outlive the unsetenv and setenv calls
    // below.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *name : names)
        if (const char *value = std::getenv(name)) saved.emplace_back(name, value);
    for (const Row &row : rows) {
        for (const char *name : names) unsetenv(name);
        for (const auto &nv : row.set) setenv(nv.first, nv.second, 1);
        // No row expects 7, so an output that was left unwritten shows up.
        int rank = 7, size = 7;
        VLaunchPosition(&rank, &size);
        EXPECT_EQ(rank, row.rank) << (row.set.empty() ? "none" : row.set[0].second);
        EXPECT_EQ(size, row.size) << (row.set.empty() ? "none" : row.set[0].second);
    }
    // Clearing all names first leaves those that were unset before the test unset again.
    for (const char *name : names) unsetenv(name);
    for (const auto &nv : saved) setenv(nv.first.c_str(), nv.second.c_str(), 1);
}

}  // namespace
