// The fuzzyseg command line: the option passes, every failure row with the
// arguments echoed by usage, and the master's checks before work is sent.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "parameters.h"
#include "scene_fixture.h"

namespace {

// Words are cut at whitespace, and a run of blanks counts as one, so options can be glued together
// with a trailing or doubled space without producing an empty argument. Quotes have no effect
// here: a value that contains a space cannot be passed this way.
std::vector<std::string> split(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

struct parse_outcome {
    int status;           // exit status of the parse, 0 when it returned
    std::string output;   // standard output and error stream together
};

// Runs fn in a child process with stdout and stderr captured, because the
// parser ends the process on a malformed command line.
template <typename Fn>
parse_outcome run_captured(Fn fn)
{
    // fork copies unflushed stdio buffers. Text still waiting here would be flushed by the child
    // into the capture file, and a test that expects empty output would see the test runner's own
    // lines.
    fflush(stdout);
    fflush(stderr);
    char path[] = "/tmp/fuzzyseg_parse_XXXXXX";
    // mkstemp writes the chosen name into path, which is why path is a writable array and not a
    // pointer to a literal.
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams end up on one open file and share its write offset, so the error text lands
        // after the standard output instead of on top of it.
        dup2(fd, 1);
        dup2(fd, 2);
        // Unbuffered output keeps the order of text printed to the two streams, and it saves what
        // was printed if fn dies from a signal before any flush.
        setvbuf(stdout, NULL, _IONBF, 0);
        fn();
        fflush(stdout);
        // The child must not return from here, or it would go on to run the remaining tests as a
        // second test program. _exit also skips the exit handlers inherited from the parent.
        // Reaching this line is what status 0 stands for.
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by a signal gets 128 plus the signal number, for example 139 for signal 11,
    // so a crash cannot pass for the status 1 of a refused command line.
    parse_outcome out{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus), ""};
    // The file is read by name after waitpid, when the child has written everything; the offset
    // that fd shares with the child plays no part.
    out.output = scenetest::readFileBytes(path);
    close(fd);
    unlink(path);
    return out;
}

// argv for "fuzzyseg in out <options>".
struct argument_vector {
    std::vector<std::string> words;
    // Points into the strings of words. Changing a word may move its characters, so its entry here
    // has to be set again afterwards, as the ParseArguments tests do.
    std::vector<char *> argv;
    explicit argument_vector(const std::string &options)
    {
        words = split("fuzzyseg in.IM0 out.IM0 " + options);
        for (std::string &w : words)
            argv.push_back(&w[0]);
        // The null entry ends the array as in main's argv. argc() counts words and so leaves it
        // out.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    // The echo of print_usage for the first n arguments.
    std::string echo(int n) const
    {
        // Each argument is followed by a blank, the last one too: echo(3) holds "fuzzyseg in.IM0
        // out.IM0 " and then the newline. n may not exceed the number of words.
        std::string s = "Parsed upto: \n";
        for (int i = 0; i < n; i++)
            s += words[i] + " ";
        return s + "\n------------------------------------\n\n";
    }
};

parse_outcome parse(const std::string &options, int slices = 30)
{
    argument_vector args(options);
    return run_captured([&] {
        // The record lives in the child and is lost with it; status and text are all that come
        // back. Tests that look at parsed values use parsed() instead.
        run_parameters_t rp;
        reset_run_parameters(&rp);
        parse_options(args.argc(), args.argv.data(), slices, &rp);
    });
}

// Together with the program name and the two paths this makes ten arguments, so an option appended
// to it has index 10. A usage echo that stops right after that option's name shows 11 arguments,
// and one that includes its first value shows 12.
const char *const base = "-objects 1 100 10.0 0 -seeds 0 ";

struct failure_case {
    // Becomes the suffix of the generated test name, so it must be unique among the rows and hold
    // just letters, digits and underscores.
    const char *name;
    std::string options;
    // The count shows how far the parser had come. In "-objects 1 abc 10 0" the bad value has
    // index 5 and is echoed, which gives 6. In objects_twice the second -objects has index 8 and
    // is not echoed, which gives 8. For "-track_algorithm fast" the echo stops at the option name,
    // 11, without the value.
    int slices;
    const char *message;  // printed before the usage, or "" for none
    int echoed;           // arguments echoed by usage; -1: no usage at all
};

class ParseFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(ParseFailure, EndsWithStatusOneAndEchoesTheParsedArguments)
{
    const failure_case &c = GetParam();
    argument_vector args(c.options);
    parse_outcome out = parse(c.options, c.slices);
    EXPECT_EQ(out.status, 1) << out.output;
    // A row with an empty message passes here whatever was printed, because find("") returns 0.
    // Such rows rest on the status and the echo.
    EXPECT_NE(out.output.find(c.message), std::string::npos) << out.output;
    if (c.echoed >= 0) {
        // The expected text starts at "Parsed upto" and has the newline and the dashes right after
        // the last argument, so one argument too many or too few makes the search fail.
        EXPECT_NE(out.output.find(args.echo(c.echoed)), std::string::npos) << out.output;
        EXPECT_NE(out.output.find("Usage: fuzzyseg <in> <out> -objects"), std::string::npos);
        EXPECT_NE(out.output.find("     Function modes: 0=regular; 1=step-down; 2=step-up\n"), std::string::npos);
    } else {
        // Rows with -1 stop with their message alone; a usage text in the output would mean that
        // the refusal took the other way out.
        EXPECT_EQ(out.output.find("Parsed upto"), std::string::npos) << out.output;
    }
}

// Argument positions: 0 program, 1 in, 2 out, options from 3 on.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseFailure,
    ::testing::Values(
        failure_case{"objects_twice", "-objects 1 100 10 0 -objects 1 100 10 0", 30, "Objects defined twice\n", 8},
        failure_case{"object_mean_does_not_scan", "-objects 1 abc 10 0", 30, "", 6},
        failure_case{"object_count_does_not_scan", "-objects x 100 10 0", 30, "", 5},
        failure_case{"object_values_run_out", "-objects 2 100 10 0 150", 30, "", 9},
        failure_case{"mode_above_two", "-objects 1 100 10 0 -mode 3 -seeds 0", 30, "Valid modes: 0, 1, 2\n", 10},
        failure_case{"mode_does_not_scan", "-objects 1 100 10 0 -mode m", 30, "", 10},
        failure_case{"homogeneity_twice", std::string(base) + "-homogeneity 2 0 -space 0 -homogeneity 2 0", 30,
                     "Homogeneity parameters defined twice\n", 15},
        failure_case{"homogeneity_does_not_scan", std::string(base) + "-homogeneity s 0", 30, "", 12},
        failure_case{"space_twice", std::string(base) + "-space 0 -tolerance 5 -space 1", 30,
                     "Weighting function defined twice\n", 14},
        failure_case{"tolerance_twice", std::string(base) + "-tolerance 5 -max_iteration 3 -tolerance 5", 30,
                     "Tolerance value defined twice\n", 14},
        failure_case{"iteration_twice", std::string(base) + "-max_iteration 3 -cutoff_threshold 2 -max_iteration 3",
                     30, "Iteration number defined twice\n", 14},
        failure_case{"cutoff_negative", std::string(base) + "-cutoff_threshold -1", 30,
                     "Cutoff threshold must be +ve\n", 12},
        failure_case{"max_scale_zero", std::string(base) + "-max_scale 0", 30,
                     "Maximum scale must be greater than 1.\n", 12},
        failure_case{"max_scale_does_not_scan", std::string(base) + "-max_scale big", 30, "", 12},
        failure_case{"track_algorithm_last", std::string(base) + "-track_algorithm", 30, "", 11},
        failure_case{"track_algorithm_does_not_scan", std::string(base) + "-track_algorithm fast", 30, "", 11},
        failure_case{"affinity_three_names_needed", std::string(base) + "-affinity_file a b", 30, "", 11},
        failure_case{"affinity_twice", std::string(base) + "-affinity_file a b -affinity_file a b", 1,
                     "Affinity files defined twice\n", 13},
        failure_case{"selected_object_does_not_scan", std::string(base) + "-selected_object one", 30, "", 12},
        failure_case{"seed_runs_out", "-seeds 2 1 2 3 4 5", 30, "", 10},
        failure_case{"too_many_seeds", "-seeds 1001 1 2 3", 30, "Too many seeds, need to be less than 1000. \n", -1},
        failure_case{"too_many_objects", "-objects 6 1 1 0", 30, "Number of objects must be from 1 to 5", -1},
        failure_case{"no_objects", "-objects 0 -seeds 0", 30, "Number of objects must be from 1 to 5", -1}),
    [](const ::testing::TestParamInfo<failure_case> &c) { return std::string(c.param.name); });

// -seed_file: each line "x y z", read whole; a bad file ends the run with
// one line naming the file and the line.
TEST(SeedFile, BadFilesEndWithALineNamingTheFileAndLine)
{
    char dir[] = "/tmp/fuzzyseg_seeds_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // One line more than the thousand seeds that ExactlyAThousandSeedsAreAccepted shows to be
    // allowed with -seeds.
    std::string many;
    for (int i = 0; i < 1001; i++)
        many += "1 2 3\n";
    struct row {
        const char *name;
        std::string content;  // "" with no file
        // Appended directly behind the file name, so it has to bring its own leading blank.
        std::string extra;    // more options
        std::string said;
    } rows[] = {
        {"missing", "", "", "Can not open seed file " + d + "/missing: No such file or directory"},
        {"two_numbers", "1 2 3\n4 5\n", "", d + "/two_numbers line 2: a seed is three whole numbers"},
        {"four_numbers", "1 2 3 4\n", "", d + "/four_numbers line 1: a seed is three whole numbers"},
        {"fraction", "# seeds\n1 2.5 3\n", "", d + "/fraction line 2 must be a whole number, not \"2.5\""},
        {"letters", "1 2 3z\n", "", d + "/letters line 1 must be a whole number, not \"3z\""},
        {"too_many", many, "", "Too many seeds, need to be less than 1000."},
        {"with_seeds_too", "1 2 3\n", " -seeds 1 1 2 3", "-seeds and -seed_file: give the seeds with one of them, not both"},
    };
    for (const row &r : rows) {
        std::string file = d + "/" + r.name;
        // No file is written for the row without content, so its parse meets a path that does not
        // exist and must report the system's reason.
        if (!r.content.empty())
            scenetest::writeFileBytes(file, r.content);
        parse_outcome out = parse("-objects 1 100 10.0 0 -seed_file " + file + r.extra);
        EXPECT_EQ(out.status, 1) << r.name << "\n" << out.output;
        EXPECT_NE(out.output.find(r.said), std::string::npos) << r.name << "\n" << out.output;
        // Every file has to be gone before the rmdir at the end, which removes an empty directory
        // only. For the row that wrote no file the call just fails, and its result is ignored.
        unlink(file.c_str());
    }
    std::string file = d + "/good";
    // Gathers what a good file may contain: a comment line, an empty line, a leading blank, a tab
    // between numbers and a carriage return before the newline. Two seeds remain, and the 6 must
    // be read without the carriage return behind it.
    scenetest::writeFileBytes(file, "# x y z\n\n 1 2 3\n4\t5 6\r\n");
    argument_vector args("-objects 1 100 10.0 0 -seed_file " + file);
    run_parameters_t rp;
    reset_run_parameters(&rp);
    // This parse runs in the test process because the record is inspected afterwards. If the
    // parser refused the file, it would end the whole test program and not just this test.
    parse_options(args.argc(), args.argv.data(), 30, &rp);
    EXPECT_EQ(rp.num_of_seeds, 2);
    EXPECT_EQ(rp.seed_table[1][0], 4);
    EXPECT_EQ(rp.seed_table[1][2], 6);
    unlink(file.c_str());
    rmdir(dir);
}

// Parses in this process and returns the record.
const run_parameters_t &parsed(const std::string &options, int slices = 30)
{
    // The arguments stay alive until the next call, so that strings in the record which point into
    // them, such as file names, can still be compared after the return.
    static argument_vector *args = nullptr;
    delete args;
    args = new argument_vector(options);
    // Every call fills and returns this same record. A reference from an earlier call shows the
    // newer values, so its checks must come before the next call.
    static run_parameters_t rp;
    reset_run_parameters(&rp);
    parse_options(args->argc(), args->argv.data(), slices, &rp);
    return rp;
}

TEST(ParseOptions, TheTenArgumentCommandLineIsAccepted)
{
    const run_parameters_t &rp = parsed("-objects 1 100 10.0 0 -seeds 0");
    EXPECT_EQ(rp.num_of_objects, 1);
    EXPECT_EQ(rp.object_mean[0], 100);
    EXPECT_DOUBLE_EQ(rp.object_sigma[0], 10.0);
    EXPECT_EQ(rp.num_of_seeds, 0);
    // The command line names none of the next three settings, so these are the values a run gets
    // by default.
    EXPECT_EQ(rp.cutoff_threshold, 1);
    EXPECT_EQ(rp.max_scale, 8);
    EXPECT_EQ(rp.track_algorithm, 2);
}

TEST(ParseOptions, ModeBelongsToTheObjectItFollows)
{
    // The -mode stands inside the object list, between the three values of the first object and
    // those of the second. The list must go on after it: 150 12 1 still belongs to object 2, whose
    // own mode stays 0.
    const run_parameters_t &rp = parsed("-objects 2 100 10 0 -mode 2 150 12 1 -seeds 0");
    EXPECT_EQ(rp.num_of_objects, 2);
    EXPECT_EQ(rp.object_mode[0], 2);
    EXPECT_EQ(rp.object_mode[1], 0);
    EXPECT_EQ(rp.object_mean[1], 150);
    EXPECT_DOUBLE_EQ(rp.object_sigma[1], 12);
    EXPECT_EQ(rp.object_function[1], 1);
}

TEST(ParseOptions, EveryOptionInTableOrderIsTakenInOnePass)
{
    const run_parameters_t &rp = parsed(
        "-objects 1 100 10 0 -seeds 2 1 2 3 4 5 6 -homogeneity 20.5 1 -space 2 -tolerance 13.5 -max_iteration 7 "
        "-cutoff_threshold 0 -max_scale 1 -track_algorithm 0 -selected_object 1 -scale_file s.IM0 "
        "-affinity_file ax ay az -object_affn_flag 1 -mask m.IM0 -union_affinity_flag 3 -iter_relative_flag 4");
    EXPECT_EQ(rp.num_of_seeds, 2);
    EXPECT_EQ(rp.seed_table[1][0], 4);
    EXPECT_EQ(rp.seed_table[1][2], 6);
    EXPECT_DOUBLE_EQ(rp.homogeneity_sigma, 20.5);
    EXPECT_EQ(rp.homogeneity_function, 1);
    EXPECT_EQ(rp.weight_function, 2);
    EXPECT_DOUBLE_EQ(rp.tolerance, 13.5);
    EXPECT_EQ(rp.max_iteration, 7);
    // Records that -max_iteration was present, apart from the value it gave.
    EXPECT_EQ(rp.iteration_given, 1);
    EXPECT_EQ(rp.cutoff_threshold, 0);
    // The smallest scale that is accepted; max_scale_zero above shows 0 refused. The cutoff of 0
    // is likewise the lowest, as -1 is refused.
    EXPECT_EQ(rp.max_scale, 1);
    EXPECT_EQ(rp.track_algorithm, 0);
    // Objects are numbered from 1 on the command line and from 0 in the record, so 1 is stored as
    // 0.
    EXPECT_EQ(rp.selected_object, 0);
    EXPECT_STREQ(rp.scale_file, "s.IM0");
    EXPECT_EQ(rp.scale_flag, 1);
    EXPECT_STREQ(rp.affinity_files[2], "az");
    EXPECT_EQ(rp.affinity_flag, 1);
    EXPECT_EQ(rp.object_affn_flag, 1);
    EXPECT_STREQ(rp.mask_path, "m.IM0");
    EXPECT_EQ(rp.union_affinity_flag, 3);
    EXPECT_EQ(rp.iter_relative_flag, 4);
}

TEST(ParseOptions, OptionsOutOfTableOrderTakeSeveralPasses)
{
    // Compared with the order of the previous test, this line steps back twice: -tolerance comes
    // before -space, and -space before -objects. A single sweep in that order could not take them
    // all, yet every value must arrive.
    const run_parameters_t &rp = parsed("-tolerance 5 -space 1 -objects 1 100 10 0 -seeds 1 1 2 3 -homogeneity 4 0");
    EXPECT_DOUBLE_EQ(rp.tolerance, 5);
    EXPECT_EQ(rp.weight_function, 1);
    EXPECT_EQ(rp.num_of_objects, 1);
    EXPECT_EQ(rp.num_of_seeds, 1);
    EXPECT_DOUBLE_EQ(rp.homogeneity_sigma, 4);
}

TEST(ParseOptions, APassOfOnlyNonCountingOptionsEndsParsing)
{
    // Seeds first: the first pass takes only -seeds, which does not count.
    const run_parameters_t &rp = parsed("-seeds 1 1 2 3 -objects 1 100 10 0 -space 1");
    EXPECT_EQ(rp.num_of_seeds, 1);
    // Still the reset value: the options behind -seeds were ignored without an error, because
    // parsing had already ended.
    EXPECT_EQ(rp.num_of_objects, 0);
    EXPECT_EQ(rp.weight_function, 0);
    // Two options are taken here and neither counts, so the pass ends parsing before -space,
    // although scale_flag shows that the pass did its work.
    const run_parameters_t &rp2 = parsed("-track_algorithm 1 -scale_file s.IM0 -space 1");
    EXPECT_EQ(rp2.scale_flag, 1);
    EXPECT_EQ(rp2.weight_function, 0);
}

TEST(ParseOptions, AnUnknownArgumentEndsParsingSilently)
{
    // The option that exists is -max_iteration; -iteration is unknown. The child run shows that
    // nothing is printed and the status is 0, and the second parse below shows which values were
    // kept.
    parse_outcome out = parse("-objects 1 100 10 0 -iteration 5 -space 1");
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.output, "");
    const run_parameters_t &rp = parsed("-objects 1 100 10 0 -iteration 5 -space 1");
    EXPECT_EQ(rp.num_of_objects, 1);
    EXPECT_EQ(rp.weight_function, 0);
}

TEST(ParseOptions, AffinityFileNamesFollowTheSliceCount)
{
    // One slice takes two names and more slices take three. The -space that follows checks the
    // number of words consumed: if a third name were expected here, "-space" would be taken as a
    // file name and weight_function would stay 0.
    const run_parameters_t &one = parsed("-affinity_file a b -space 1", 1);
    EXPECT_STREQ(one.affinity_files[1], "b");
    EXPECT_EQ(one.affinity_files[2], nullptr);
    EXPECT_EQ(one.weight_function, 1);
    const run_parameters_t &many = parsed("-affinity_file a b c -space 1", 30);
    EXPECT_STREQ(many.affinity_files[2], "c");
    EXPECT_EQ(many.weight_function, 1);
}

TEST(ParseOptions, ExactlyAThousandSeedsAreAccepted)
{
    std::string options = "-seeds 1000";
    // The x values vary so that the last seed can be told from the first: 999 % 7 is 5, while seed
    // 0 has x 0.
    for (int i = 0; i < 1000; i++)
        options += " " + std::to_string(i % 7) + " 1 2";
    const run_parameters_t &rp = parsed(options);
    EXPECT_EQ(rp.num_of_seeds, 1000);
    EXPECT_EQ(rp.seed_table[999][0], 999 % 7);
}

// parse_arguments on a real scene file: header read first, then the count.
class ParseArguments : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        scenetest::useShippedEnvironment();
        dir = scenetest::makeTempDir("fuzzyseg_parse");
        scenetest::Scene scene(4, 3, 2, 8);
        scenetest::writeScene(dir + "/in.IM0", scene);
    }
    parse_outcome run(const std::string &line)
    {
        argument_vector args(line);
        // The input path is turned into the scene written by SetUp. Assigning the longer string
        // may move its characters, so all pointers are taken again below; the null at the end of
        // argv stays.
        args.words[1] = dir + "/" + args.words[1];
        for (size_t i = 0; i < args.words.size(); i++)
            args.argv[i] = &args.words[i][0];
        return run_captured([&] {
            run_parameters_t rp;
            parse_arguments(args.argc(), args.argv.data(), &rp);
        });
    }
};

TEST_F(ParseArguments, NineArgumentsEchoProgramAndPathsThenUsage)
{
    // The option words number six, which with the program name and two paths makes nine, one below
    // the least accepted count. The echo therefore stops after the paths and shows none of the
    // options.
    parse_outcome out = run("-objects 1 100 10.0 0 -seeds");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.output.find("Parsed upto: \nfuzzyseg " + dir + "/in.IM0 out.IM0 \n---"), std::string::npos)
        << out.output;
}

TEST_F(ParseArguments, TenArgumentsAreAccepted)
{
    parse_outcome out = run("-objects 1 100 10.0 0 -seeds 0");
    EXPECT_EQ(out.status, 0) << out.output;
}

TEST_F(ParseArguments, AMissingInputEndsTheRun)
{
    parse_outcome out = run_captured([&] {
        argument_vector args("-objects 1 100 10.0 0 -seeds 0");
        // Just this word changes, so just this pointer is renewed before the call.
        args.words[1] = dir + "/missing.IM0";
        args.argv[1] = &args.words[1][0];
        run_parameters_t rp;
        parse_arguments(args.argc(), args.argv.data(), &rp);
    });
    EXPECT_NE(out.status, 0);
    EXPECT_NE(out.output.find("File open error!\n"), std::string::npos);
}

TEST_F(ParseArguments, AFileThatIsNoSceneEndsTheRun)
{
    // Replaces the scene that SetUp wrote under the same name, so the file opens and the failure
    // comes from reading its header.
    scenetest::writeFileBytes(dir + "/in.IM0", "this is not a scene at all, just text\n");
    parse_outcome out = run("-objects 1 100 10.0 0 -seeds 0");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.output.find("IM0 header reading error!\n"), std::string::npos) << out.output;
}

// The master's checks, on a header of a 10 x 8 x 6 8-bit scene.
class CheckRunParameters : public ::testing::Test {
protected:
    run_parameters_t rp;
    void SetUp() override
    {
        // Whatever is not set below is zero, including the weighting function and the object's
        // mode, so each row further down spoils exactly one thing in an otherwise acceptable
        // record.
        memset(&rp, 0, sizeof rp);
        scenetest::Scene scene(10, 8, 6, 8);
        rp.input_header = scenetest::makeHeader(scene);
        rp.input_path = "in.IM0";
        rp.num_of_objects = 1;
        rp.object_sigma[0] = 10;
        rp.homogeneity_sigma = 5;
        rp.max_scale = 8;
        rp.num_of_seeds = 1;
        // The seed is the last voxel of the 10 x 8 x 6 scene. One more on any axis leaves it: 10,
        // 8 and 6 are the first positions outside, which the rows below use.
        rp.seed_table[0][0] = 9;
        rp.seed_table[0][1] = 7;
        rp.seed_table[0][2] = 5;
    }
    void TearDown() override { scenetest::freeHeader(rp.input_header); }
};

TEST_F(CheckRunParameters, AcceptsASoundRun)
{
    EXPECT_EQ(check_run_parameters(rp), "");
    rp.input_header.scn.num_of_bits = 16;
    EXPECT_EQ(check_run_parameters(rp), "");
}

TEST_F(CheckRunParameters, RefusesEachFaultWithItsReason)
{
    struct row {
        const char *reason;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(run_parameters_t &);
    };
    const row rows[] = {
        {"dimension 4", [](run_parameters_t &r) { r.input_header.scn.dimension = 4; }},
        {"voxels of 1 bits", [](run_parameters_t &r) { r.input_header.scn.num_of_bits = 1; }},
        {"bad scene size 0 x 8 x 6", [](run_parameters_t &r) { r.input_header.scn.xysize[0] = 0; }},
        {"bad scene size 10 x 8 x -2", [](run_parameters_t &r) { r.input_header.scn.num_of_subscenes[0] = -2; }},
        {"voxel size", [](run_parameters_t &r) { r.input_header.scn.xypixsz[1] = 0; }},
        {"too large", [](run_parameters_t &r) {
             // 30000 x 30000 x 6 is 5,400,000,000 voxels, more than 32 bits can count, although
             // each single size is positive.
             r.input_header.scn.xysize[0] = r.input_header.scn.xysize[1] = 30000;
         }},
        {"-objects: the number of objects", [](run_parameters_t &r) { r.num_of_objects = 0; }},
        {"sigma of object 1", [](run_parameters_t &r) { r.object_sigma[0] = 0; }},
        {"-homogeneity: the sigma", [](run_parameters_t &r) { r.homogeneity_sigma = -1; }},
        {"-space: the weighting function", [](run_parameters_t &r) { r.weight_function = 3; }},
        {"-max_scale", [](run_parameters_t &r) { r.max_scale = 256; }},
        {"(10, 7, 5) lies outside", [](run_parameters_t &r) { r.seed_table[0][0] = 10; }},
        {"(9, 8, 5) lies outside", [](run_parameters_t &r) { r.seed_table[0][1] = 8; }},
        {"(9, 7, 6) lies outside", [](run_parameters_t &r) { r.seed_table[0][2] = 6; }},
        {"(-1, 7, 5) lies outside", [](run_parameters_t &r) { r.seed_table[0][0] = -1; }},
    };
    for (const row &r : rows) {
        // Changes to plain members stay in the copy, but the slice counts are shared with rp.
        // Without the reset at the end of the loop the -2 would reach all later rows and could
        // hide their own reasons.
        run_parameters_t copy = rp;
        r.spoil(copy);
        std::string reason = check_run_parameters(copy);
        EXPECT_NE(reason.find(r.reason), std::string::npos) << r.reason << " -> " << reason;
        // restore the shared header arrays that a row may have changed
        rp.input_header.scn.num_of_subscenes[0] = 6;
    }
}

}  // namespace
