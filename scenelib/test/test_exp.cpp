// The suite's exp against MPFR at 256 bits rounded once to double: the
// arguments the programs' tables use, random ones over the whole range that
// does not round to 0 or overflow, the subnormal results among them, and
// the special values.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "vexp.h"

namespace {

double exp_at_256_bits(double x)
{
    mpfr_t a, r;
    mpfr_init2(a, 256);
    mpfr_init2(r, 256);
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_exp(r, a, MPFR_RNDN);
    const double y = mpfr_get_d(r, MPFR_RNDN);  // one rounding, to the double or subnormal nearest
    mpfr_clear(a);
    mpfr_clear(r);
    return y;
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Exp, CorrectlyRoundedOnTheTablesArgumentsAndAtRandom)
{
    std::vector<double> arguments;
    // The forms of the Gaussian tables: -d^2 / (8 s^2), -d^2 / (2 s^2),
    // (-0.5 d^2) / s^2, k^2 * (-0.5 / (r / 2)^2), over typical sigmas.
    for (double s : {2.0, 8.0, 15.0, 20.0, 64.0, 320.0})
        for (int d = 0; d < 200; d++) {
            const double d2 = static_cast<double>(d) * d;
            arguments.push_back((d2 * (-0.5)) / ((4 * s) * s));
            arguments.push_back((d2 * (-0.5)) / (s * s));
        }
    for (int r = 1; r <= 10; r++)
        for (int k = 0; k < r; k++) {
            const double half = 0.5 * r;
            arguments.push_back(static_cast<double>(k * k) * (-0.5 / (half * half)));
        }
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> whole(-745.5, 709.5), subnormal(-745.5, -708.4), near_zero(-1e-6, 1e-6);
    for (int i = 0; i < 1500; i++)
        arguments.push_back(whole(rng));
    for (int i = 0; i < 500; i++)
        arguments.push_back(subnormal(rng));
    for (int i = 0; i < 200; i++)
        arguments.push_back(near_zero(rng));

    int differs_from_libm = 0;
    for (double x : arguments) {
        const double expected = exp_at_256_bits(x);
        ASSERT_TRUE(same_bits(VExp(x), expected)) << "x = " << std::hexfloat << x;
        differs_from_libm += !same_bits(std::exp(x), expected);
    }
    printf("%zu arguments; the C library's exp differs from the correctly rounded value in %d\n",
           arguments.size(), differs_from_libm);
}

TEST(Exp, SpecialValuesAndTheEndsOfTheRange)
{
    EXPECT_TRUE(same_bits(VExp(0.0), 1.0));
    EXPECT_TRUE(same_bits(VExp(-0.0), 1.0));
    EXPECT_TRUE(same_bits(VExp(-746.5), 0.0));
    EXPECT_TRUE(same_bits(VExp(-INFINITY), 0.0));
    EXPECT_TRUE(same_bits(VExp(-745.0), exp_at_256_bits(-745.0)));  // the smallest subnormal
    EXPECT_GT(VExp(-745.0), 0.0);
    EXPECT_TRUE(same_bits(VExp(709.7), exp_at_256_bits(709.7)));
    EXPECT_EQ(VExp(710.5), INFINITY);
    EXPECT_EQ(VExp(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(VExp(NAN)));
}

}  // namespace
