// Numeric arguments read whole: the whole text is the number, or the
// argument is refused with one line naming it and the text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scene_fixture.h"
#include "vnumber.h"

// The table shows where the line is drawn: a leading blank, a sign and leading zeros pass, while a
// trailing blank, a fraction, an exponent and a hexadecimal prefix do not. The last text has
// twenty digits, more than a 64-bit long can hold.
TEST(Number, IntegersAreReadWhole) {
    struct Case {
        const char *text;
        long value;  // when accepted
        bool ok;
    } cases[] = {{"8", 8, true},     {"-3", -3, true},     {"+12", 12, true},    {"007", 7, true},
                 {" 5", 5, true},    {"8.9", 0, false},    {"8.0", 0, false},    {"1e2", 0, false},
                 {"0x8", 0, false},  {"3abc", 0, false},   {"1,5", 0, false},    {"", 0, false},
                 {"5 ", 0, false},   {"-", 0, false},      {"99999999999999999999", 0, false}};
    for (const Case &c : cases) {
        // The starting value is inside the permitted range but belongs to no case, so a refused
        // argument that still wrote a result would be noticed.
        long v = -999;
        char msg[200] = "";
        int rc = VParseInteger(c.text, "p1", -1000, 1000, &v, msg, sizeof msg);
        EXPECT_EQ(rc == 0, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -999) << "value left alone on refusal: " << c.text;
            // A position of 0 means that the message begins with the argument's name.
            EXPECT_EQ(std::string(msg).find("p1 must be a whole number"), 0u) << msg;
            // The text is searched for with its quotation marks, so the empty argument must appear
            // as a pair of them.
            EXPECT_NE(std::string(msg).find(std::string("\"") + c.text + "\""), std::string::npos) << msg;
        }
    }
    long v = 0;
    char msg[200] = "";
    EXPECT_EQ(VParseInteger("1001", "mode", -1000, 1000, &v, msg, sizeof msg), 1);
    EXPECT_EQ(std::string(msg), "mode must be a whole number from -1000 to 1000, not \"1001\"");
    // The limits are inclusive, and a caller that wants no message may pass a null buffer of size
    // 0.
    EXPECT_EQ(VParseInteger("-1000", "mode", -1000, 1000, &v, nullptr, 0), 0);
    EXPECT_EQ(v, -1000);
}

// Unlike integers, reals may be hexadecimal: 0x1p3 is 1 times 2 to the power 3, or 8. The value
// 1e-310 is below the normal range of double but still representable; C conversions may flag it as
// a range error just as they do 1e400, so the two must be told apart.
TEST(Number, RealsAreReadWholeAndFinite) {
    struct Case {
        const char *text;
        double value;
        bool ok;
    } cases[] = {{"1.5", 1.5, true},   {"1e2", 100, true},   {"-0.25", -0.25, true}, {".5", 0.5, true},
                 {"3", 3, true},       {"0x1p3", 8, true},   {"1e-310", 1e-310, true},
                 {"0.5mm", 0, false},  {"1,5", 0, false},    {"nan", 0, false},      {"inf", 0, false},
                 {"-infinity", 0, false}, {"1e400", 0, false}, {"", 0, false},       {"e3", 0, false}};
    for (const Case &c : cases) {
        double v = -999;
        char msg[200] = "";
        int rc = VParseReal(c.text, "-tolerance", &v, msg, sizeof msg);
        EXPECT_EQ(rc == 0, c.ok) << '"' << c.text << '"';
        if (c.ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(std::string(msg).find("-tolerance must be a"), 0u) << msg;
    }
    float f = 0;
    char msg[200] = "";
    // 1e39 is an ordinary double, but float ends near 3.4e38; the range has to be checked again
    // for the narrower type.
    EXPECT_EQ(VParseFloat("1e39", "p2", &f, msg, sizeof msg), 1) << "beyond float's range";
    EXPECT_EQ(std::string(msg), "p2 must be a finite number, not \"1e39\"");
    EXPECT_EQ(VParseFloat("2.5", "p2", &f, msg, sizeof msg), 0);
    EXPECT_EQ(f, 2.5f);
}

TEST(Number, GeometryMustBeFinite) {
    scenetest::Scene s(2, 2, 3, 8);
    VHeader vh = scenetest::makeHeader(s);
    char msg[200] = "";
    // The unspoilt header must pass first, otherwise the refusals below would prove nothing.
    EXPECT_EQ(VCheckFiniteGeometry(&vh, msg, sizeof msg), 0) << msg;
    struct Case {
        const char *name;
        // Puts one non-finite number into a fresh header.
        void (*spoil)(VHeader &);
        // Part of the expected message. Slices are counted from 1 there, so index 2 of three is
        // "slice location 3 of 3".
        const char *says;
    } cases[] = {
        {"pixel inf", [](VHeader &h) { h.scn.xypixsz[0] = INFINITY; }, "pixel size (xypixsz) is not finite: inf x 1"},
        {"pixel nan", [](VHeader &h) { h.scn.xypixsz[1] = NAN; }, "pixel size (xypixsz) is not finite"},
        {"location nan", [](VHeader &h) { h.scn.loc_of_subscenes[2] = NAN; },
         "slice location 3 of 3 (loc_of_subscenes) is not finite"},
        {"location -inf", [](VHeader &h) { h.scn.loc_of_subscenes[0] = -INFINITY; },
         "slice location 1 of 3 (loc_of_subscenes) is not finite: -inf"},
    };
    for (const Case &c : cases) {
        // Each case starts from a new header, so an earlier fault cannot be the one that is
        // reported.
        VHeader spoilt = scenetest::makeHeader(s);
        c.spoil(spoilt);
        ASSERT_EQ(VCheckFiniteGeometry(&spoilt, msg, sizeof msg), 1) << c.name;
        EXPECT_NE(std::string(msg).find(c.says), std::string::npos) << msg;
        scenetest::freeHeader(spoilt);
    }
    scenetest::freeHeader(vh);
}
