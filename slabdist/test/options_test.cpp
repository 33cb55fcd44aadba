// The command line and the header texts derived from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sstream>
#include <string>
#include <vector>

#include "slabdist_options.h"

using namespace slabdist;

namespace {
// Tests how the command line becomes options, and how texts are cut to fit fixed-size header
// fields. Argv owns the words and presents them as the argc and argv pair that main would receive.
// Its pointers refer into its own strings, so words must not change after construction, and a copy
// would still point into the source object.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) ptrs.push_back(&s[0]);
        // argv ends with a null pointer, as in main; argc() leaves it out of the count.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};
}  // namespace

TEST(CommandLine, ReadsFourArgumentsAndTheDescription) {
    Argv a({"slabdist", "a.IM0", "b.IM0", "0", "1"});
    SlabdistOptions o;
    ASSERT_TRUE(parseCommandLine(a.argc(), a.argv(), o));
    EXPECT_EQ(o.input, "a.IM0");
    EXPECT_EQ(o.output, "b.IM0");
    EXPECT_EQ(o.distType, 1);
    // Every word, the program name included, is followed by a space, so the description ends in
    // one.
    EXPECT_EQ(o.description, "slabdist a.IM0 b.IM0 0 1 ");
}

TEST(CommandLine, RefusesMissingOrNonNumericDistType) {
    for (std::vector<std::string> words : {std::vector<std::string>{"slabdist", "a", "b", "0"},
                                           std::vector<std::string>{"slabdist", "a", "b", "0", "x"},
                                           std::vector<std::string>{"slabdist"}}) {
        Argv a(words);
        SlabdistOptions o;
        EXPECT_FALSE(parseCommandLine(a.argc(), a.argv(), o)) << words.size();
    }
    // Words after distType do not affect parsing but are kept in the description.
    Argv extra({"slabdist", "a", "b", "0", "3", "more"});
    SlabdistOptions o;
    ASSERT_TRUE(parseCommandLine(extra.argc(), extra.argv(), o));
    EXPECT_EQ(o.distType, 3);
    EXPECT_EQ(o.description, "slabdist a b 0 3 more ");
}

TEST(CommandLine, UsageText) {
    std::ostringstream out;
    printUsage(out);
    std::string text = out.str();
    EXPECT_EQ(text.substr(0, 18), "\nusage (master): \n");
    EXPECT_NE(text.find("\n  output: name of the ouput file \n"), std::string::npos);
    EXPECT_NE(text.find("\nexample: mpirun C -v -s n0 ./slabdist.exe child0.IM0 junk.IM0 0 0\n"), std::string::npos);
    // Counting newlines catches a usage line added or dropped between the texts checked above.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

TEST(HeaderTexts, LongTextsAreCutAtACharacterBoundary) {
    // 78 ASCII bytes then a two-byte character: the character does not fit
    // in 79 bytes and is dropped whole.
    std::string name = std::string(78, 'a') + "\xc3\xa9" + "tail";
    char field[80];
    // The X fill leaves no zero byte behind, so the string comparison depends on copyIntoField
    // writing its own terminator.
    std::memset(field, 'X', sizeof field);
    copyIntoField(field, sizeof field, name);
    EXPECT_EQ(std::string(field), std::string(78, 'a'));
    // Reusing the field shows that a shorter text ends at its own terminator and leaves none of
    // the earlier 78 letters visible.
    copyIntoField(field, sizeof field, "short.IM0");
    EXPECT_EQ(std::string(field), "short.IM0");

    std::vector<std::string> words = {"slabdist", std::string(400, 'p'), "b", "0", "0"};
    Argv a(words);
    std::string d = commandDescription(a.argc(), a.argv());
    // The full command is 9 + 401 + 2 + 2 + 2 = 416 bytes; the cut keeps its start and leaves one
    // byte of descriptionBytes for the terminator.
    EXPECT_EQ(d.size(), descriptionBytes - 1);
    EXPECT_EQ(d.substr(0, 9), "slabdist ");
}
