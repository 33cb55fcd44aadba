// Fatal errors: each check prints the three lines (function and time, the
// message, the value) on standard output and ends the process with -1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib_util.h"
#include "scene_fixture.h"
#include "v_internal.h"
#include "vheader.h"

using namespace scenetest;

namespace {

// Puts a backslash before each regex special character, so that function names and messages match
// literally: "NULL." becomes "NULL\.", where a bare dot would accept any character.
std::string escapeRegex(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::strchr(".[]{}()\\*+?|^$", c)) out += '\\';
        out += c;
    }
    return out;
}

// The three lines, the message ending its line.
std::string fatalLines(const std::string &function, const std::string &msg, int value) {
    // The time is only checked loosely, as a capitalised three-letter word and a rest of the line
    // that ends in a digit. [^\n]* keeps the match from running into the message line. The pattern
    // is searched for within the output, so text around the three lines does not fail a test.
    return "Error occurs in the function " + escapeRegex(function) + " on [A-Z][a-z][a-z] [^\n]*[0-9]\n" +
           escapeRegex(msg) + "\nPlease note that the value assigned was " + std::to_string(value) + "\n";
}

// One row of the table below: a call that must end the process, and the function, message and
// value it must print. The name becomes part of the test's name, so it has to be unique and made
// of letters and digits.
struct FatalCase {
    const char *name;
    std::function<void()> call;
    const char *function;
    const char *message;
    int value;
};

// Found by googletest through the namespace of FatalCase. Without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

// Gives a valid empty stream, so that the check of the file pointer passes and a later one is
// reached. Nobody closes it, as the process is expected to die in the call.
FILE *scratch() { return std::tmpfile(); }

// Arrays taken out of a record stay reachable (from a plain array, which no
// destructor clears at exit), so that the leak checker of the sanitizer
// build does not change the exit status of a dying child.
void *g_kept[8];
// Counts all calls of hide; modulo 8 it gives the slot, so a ninth pointer would replace the
// first.
int g_kept_count = 0;
template <typename T>
void hide(T *&p) {
    // The pointer is stored before the caller's field is cleared through the reference. The
    // field's valid flag is left alone, which gives the state these cases need: an element marked
    // as present whose array is null.
    g_kept[g_kept_count++ % 8] = p;
    p = nullptr;
}

// Builds a full scene record and applies one change to it, so that the check under test is the one
// that fires. The record is returned by value, but its arrays are still reached through the same
// pointers.
VHeader sceneWith(std::function<void(VHeader &)> change) {
    useShippedEnvironment();
    VHeader vh = lt::fullScene();
    change(vh);
    return vh;
}

// Writes the record to a scratch stream and ignores the result, because the call is not meant to
// return. If it did, the child would not exit with the expected status and the test would fail.
void writeOnly(VHeader vh) {
    char g[6], e[6];
    VWriteHeader(scratch(), &vh, g, e);
}

class Fatal : public ::testing::TestWithParam<FatalCase> {};

}  // namespace

// EXPECT_EXIT runs the block in a child process, so the fatal exit does not stop the test program.
// It looks only at the child's standard error, hence the dup2. An exit value of -1 is seen as 255,
// since the system keeps its low eight bits.
TEST_P(Fatal, PrintsTheThreeLinesAndExitsWithMinusOne) {
    const FatalCase &c = GetParam();
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the lines go to standard output
            c.call();
        },
        ::testing::ExitedWithCode(255), fatalLines(c.function, c.message, c.value));
}

// The lambdas in the table capture nothing, so the arguments they share need static storage. They
// serve as valid non-null pointers for the checks that are meant to pass.
static VHeader g_vh;
static char g_g[6], g_e[6];
static int g_n;
// Eight bytes hold even the largest request in the table, one item of size 8.
static unsigned char g_buf[8];

// The rows also fix the order of the checks. In each null-argument series the earlier arguments
// are good and the later ones often bad as well, so only the expected check may report:
// VWriteHeader looks at group and element before the record, VDecodeError at function before
// process and at both before the code 999, and VReadData at the item count before the size 3.
// Messages are compared to the letter, spelling included, so a change of a text in the library
// must be made here too.
INSTANTIATE_TEST_SUITE_P(
    Library, Fatal,
    ::testing::Values(
        FatalCase{"LengthNullFile", [] { VGetHeaderLength(nullptr, &g_n); }, "VGetHeaderLength",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"LengthNullLength", [] { VGetHeaderLength(scratch(), nullptr); }, "VGetHeaderLength",
                  "The pointer of hdrlen should not be NULL.", 0},
        FatalCase{"ReadNullFile", [] { VReadHeader(nullptr, nullptr, nullptr, nullptr); }, "VReadHeader",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"ReadNullRecord", [] { VReadHeader(scratch(), nullptr, nullptr, nullptr); }, "VReadHeader",
                  "The pointer of vh should not be NULL.", 0},
        FatalCase{"ReadNullGroup", [] { VReadHeader(scratch(), &g_vh, nullptr, nullptr); }, "VReadHeader",
                  "The pointer of group should not be NULL.", 0},
        FatalCase{"ReadNullElement", [] { VReadHeader(scratch(), &g_vh, g_g, nullptr); }, "VReadHeader",
                  "The pointer of element should not be NULL.", 0},
        FatalCase{"WriteNullFile", [] { VWriteHeader(nullptr, nullptr, nullptr, nullptr); }, "VWriteHeader",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"WriteNullGroup", [] { VWriteHeader(scratch(), nullptr, nullptr, nullptr); }, "VWriteHeader",
                  "The group pointer should not be NULL.", 0},
        FatalCase{"WriteNullElement", [] { VWriteHeader(scratch(), nullptr, g_g, nullptr); }, "VWriteHeader",
                  "The element pointer should not be NULL.", 0},
        FatalCase{"WriteNullRecord", [] { VWriteHeader(scratch(), nullptr, g_g, g_e); }, "VWriteHeader",
                  "gen->recognition_code should not be NULL.", 0},
        FatalCase{"WriteCodeFlagClear",
                  [] { writeOnly(sceneWith([](VHeader &h) { h.gen.recognition_code_valid = 0; })); },
                  "VWriteHeader", "The recognition code flag is not 1.", 0},
        FatalCase{"WriteLargestWithoutCount",
                  [] { writeOnly(sceneWith([](VHeader &h) { h.scn.num_of_density_values_valid = 0; })); },
                  "VWriteHeader", "scn->num_of_density_values_valid should be 1.", 0},
        FatalCase{"WriteDomainNull", [] { writeOnly(sceneWith([](VHeader &h) { hide(h.scn.domain); })); },
                  "VWriteHeader", "scn->domain should not be NULL.", 0},
        FatalCase{"WriteBitFieldsNull",
                  [] { writeOnly(sceneWith([](VHeader &h) { hide(h.scn.bit_fields); })); }, "VWriteHeader",
                  "scn->bit_fileds should not be NULL.", 0},
        FatalCase{"WriteLocationsWithoutCounts",
                  [] {
                      // Clears only the flag of the count; the arrays that depend on it stay in
                      // the record and make the writer ask for it.
                      writeOnly(sceneWith([](VHeader &h) { h.scn.num_of_subscenes_valid = 0; }));
                  },
                  "VWriteHeader", "scn->num_of_subscenes_valid should be 1.", 0},
        FatalCase{"WriteSubscenesWithoutDimension",
                  [] {
                      // The message would be the same whichever element asked for the dimension.
                      // The flags of the domain, the axis text and the measurement unit are
                      // therefore cleared with it, which rules them out as the cause.
                      writeOnly(sceneWith([](VHeader &h) {
                          h.scn.dimension_valid = h.scn.domain_valid = h.scn.axis_text_valid = 0;
                          h.scn.measurement_unit_valid = 0;
                      }));
                  },
                  "VWriteHeader", "scn->dimension_valid should be 1.", 0},
        FatalCase{"WriteLookupWithoutDescriptor",
                  [] { writeOnly(sceneWith([](VHeader &h) { h.gen.gray_descriptor_valid = 0; })); },
                  "VWriteHeader", "gen->gray_descriptor_valid should be 1.", 0},
        FatalCase{"WriteLookupNull",
                  [] { writeOnly(sceneWith([](VHeader &h) { hide(h.gen.blue_lookup_data); })); },
                  "VWriteHeader", "gen->blue_lookup_data should not be NULL.", 0},
        FatalCase{"WriteStructureValuesWithoutCount",
                  [] {
                      // sceneWith only builds scenes, so the structure and display cases make and
                      // change their records themselves.
                      VHeader vh = lt::fullStructure();
                      // The printed message calls this count by another name than the field has,
                      // so search for both when changing the check.
                      vh.str.num_of_structures_valid = 0;
                      writeOnly(vh);
                  },
                  "VWriteHeader", "str->num_of_components_in_TSE_valid should be 1.", 0},
        FatalCase{"WriteStructureVolumeNull",
                  [] {
                      VHeader vh = lt::fullStructure();
                      // The opposite of the case before: the count is kept and the array it
                      // describes is taken away.
                      hide(vh.str.volume);
                      writeOnly(vh);
                  },
                  "VWriteHeader", "str->volume should not be NULL.", 0},
        FatalCase{"WriteDisplayPvWithoutCount",
                  [] {
                      VHeader vh = lt::fullDisplay();
                      // As with the structures, the count's flag is cleared while the per-image
                      // values stay in the record.
                      vh.dsp.num_of_images_valid = 0;
                      writeOnly(vh);
                  },
                  "VWriteHeader", "dsp->num_of_images_valid should be 1.", 0},
        FatalCase{"LocateNullFile", [] { VLocateData(nullptr, 0); }, "VLocateData",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"ReadDataNullFile", [] { VReadData(g_buf, 1, 1, nullptr, &g_n); }, "VReadData",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"ReadDataNullBuffer", [] { VReadData(nullptr, 1, 1, scratch(), &g_n); }, "VReadData",
                  "The data pointer should not be NULL.", 0},
        FatalCase{"ReadDataNullCount", [] { VReadData(g_buf, 1, 1, scratch(), nullptr); }, "VReadData",
                  "The items_read pointer should not be NULL.", 0},
        FatalCase{"ReadDataNoItems", [] { VReadData(g_buf, 3, 0, scratch(), &g_n); }, "VReadData",
                  "The value of items is greater than 0.", 0},
        FatalCase{"ReadDataBadSize", [] { VReadData(g_buf, 3, 1, scratch(), &g_n); }, "VReadData",
                  "The value of size should be 1, 2 or 4.", 0},
        FatalCase{"WriteDataNullFile", [] { VWriteData(g_buf, 1, 1, nullptr, &g_n); }, "VWriteData",
                  "The specified file pointer should not be NULL.", 0},
        FatalCase{"WriteDataNullBuffer", [] { VWriteData(nullptr, 1, 1, scratch(), &g_n); }, "VWriteData",
                  "The data pointer should not be NULL.", 0},
        FatalCase{"WriteDataNullCount", [] { VWriteData(g_buf, 1, 1, scratch(), nullptr); }, "VWriteData",
                  "The items_written pointer should not be NULL.", 0},
        FatalCase{"WriteDataNoItems", [] { VWriteData(g_buf, 2, -1, scratch(), &g_n); }, "VWriteData",
                  "The value of items is greater than 0.", 0},
        FatalCase{"WriteDataBadSize", [] { VWriteData(g_buf, 8, 1, scratch(), &g_n); }, "VWriteData",
                  "The value of size should be 1, 2 or 4.", 0},
        FatalCase{"CloseNullFile", [] { VCloseData(nullptr); }, "VCloseData",
                  "The specified file pointer should not be NULL", 0},
        FatalCase{"FatalNullFunction", [] { v_print_fatal_error(nullptr, "m", 3); }, "v_print_fatal_error",
                  "The pointer of function should not be NULL.", 0},
        FatalCase{"FatalNullMessage", [] { v_print_fatal_error("f", nullptr, 3); }, "v_print_fatal_error",
                  "The pointer of msg should not be NULL.", 0},
        FatalCase{"FatalValue", [] { v_print_fatal_error("some_function", "Some message.", -42); },
                  "some_function", "Some message.", -42},
        FatalCase{"LogNullProcess", [] { VWriteError(nullptr, nullptr, nullptr); }, "VWriteError",
                  "The pointer of process should not be NULL.", 0},
        FatalCase{"LogNullFunction", [] { VWriteError("p", nullptr, nullptr); }, "VWriteError",
                  "The pointer of function should not be NULL.", 0},
        FatalCase{"LogNullMessage", [] { VWriteError("p", "f", nullptr); }, "VWriteError",
                  "The pointer of msg should not be NULL.", 0},
        FatalCase{"DecodeNullFunction", [] { VDecodeError(nullptr, nullptr, 999, nullptr); }, "VDecodeError",
                  "The pointer of function should not be NULL.", 0},
        FatalCase{"DecodeNullProcess", [] { VDecodeError(nullptr, "f", 999, nullptr); }, "VDecodeError",
                  "The pointer of process should not be NULL.", 0},
        FatalCase{"DecodeNullMessage", [] { VDecodeError("p", "f", 0, nullptr); }, "VDecodeError",
                  "The pointer of msg should not be NULL.", 0}),
    [](const ::testing::TestParamInfo<FatalCase> &i) { return std::string(i.param.name); });

// Tries the codes just outside each valid range: -1 and 9 around 0 to 8, 99 and 108 around 100 to
// 107, 199 and 292 around 200 to 291, 399 and 402 around 400 and 401. The third line must repeat
// the code itself, so -1 is printed as -1.
TEST(FatalDecode, InvalidCodesAreFatalWithTheCodeAsValue) {
    // The two spaces before "Report" are part of the printed text and must be kept for the match.
    const char *msg = "The error code is invalid. See KROV Technical  Report 178 - APPENDIX A";
    for (int code : {-1, 9, 99, 108, 199, 292, 399, 402}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                char text[200];
                VDecodeError("p", "f", code, text);
            },
            ::testing::ExitedWithCode(255), fatalLines("VDecodeError", msg, code))
            << code;
    }
}

// This error has a layout of its own, with no time and no value line, so fatalLines cannot be
// used. The stored code ends in a blank, which must show up before the closing full stop as
// "ORVELAN1.0 ."; that proves the text comes from the record and is not trimmed. The final $
// allows no output after it, and the exit status is the same 255 as for the other fatal errors.
TEST(FatalWrite, WrongRecognitionCodeIsReportedWithTheStoredCode) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            writeOnly(sceneWith([](VHeader &h) { std::strcpy(h.gen.recognition_code, "ORVELAN1.0 "); }));
        },
        ::testing::ExitedWithCode(255),
        "The error occurred in the function VWriteHeader\\.\n"
        "The recognition code stored in vh is not defined properly\\.\n"
        "The current recognition code is ORVELAN1\\.0 \\.\n$");
}
