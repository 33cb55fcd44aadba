// The build's arithmetic as the code says it: a value rounded to float and
// widened again is the float's value, also where the compiler could do two
// neighbouring conversions at once (GCC 12's straight-line vectorizer
// dropped such a pair, giving the unrounded doubles back).
#include <gtest/gtest.h>

#include <array>

namespace {

struct Three {
    double v[3];
};

// Not inlined, so that the conversions are compiled as a unit of their own.
__attribute__((noinline)) Three asFloats(const std::array<double, 3> &d) {
    Three t;
    for (int a = 0; a < 3; ++a) t.v[a] = static_cast<double>(static_cast<float>(d[a]));
    return t;
}

__attribute__((noinline)) void pairAsFloats(const double *d, double *out) {
    out[0] = static_cast<float>(d[0]);
    out[1] = static_cast<float>(d[1]);
}

}  // namespace

TEST(Rounding, DoubleToFloatToDoubleRoundsEveryElement) {
    const std::array<double, 3> d = {0.1, 0.2, 0.3};
    const Three t = asFloats(d);
    double pair[2];
    pairAsFloats(d.data(), pair);
    for (int a = 0; a < 3; ++a) {
        volatile float reference = static_cast<float>(d[a]);
        EXPECT_EQ(t.v[a], static_cast<double>(reference)) << "element " << a;
        if (a < 2) {
            EXPECT_EQ(pair[a], static_cast<double>(reference)) << "pair element " << a;
        }
    }
}
