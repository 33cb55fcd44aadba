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

// Arguments where this machine's C library rounds exp the wrong way, on its
// usual code path and on the plain one alike (found by a search against
// MPFR): an exp that is merely faithful, as the C library's is, fails here.
TEST(Exp, CorrectlyRoundedWhereTheCLibraryIsNot)
{
    struct Row {
        double x, rounded;
    };
    const Row rows[] = {
        {-0x1.0287684d5fe54p+9, 0x1.07c6e189ed8bfp-746},  // a subnormal result
        {-0x1.205c832916c7p+6, 0x1.fe727f6d23335p-105},
        {-0x1.3212c94cf49fp+6, 0x1.86022b30aa5d5p-111},
        {-0x1.32a651fa20fb4p+8, 0x1.837d7124610b5p-443},
        {-0x1.4826f724472e5p+4, 0x1.5462c703d8d7fp-30},
        {-0x1.49e975128715ap+8, 0x1.06c60980bf7afp-476},
        {-0x1.6bbf6cb55aa6p+4, 0x1.265be2ccd1c31p-33},
        {-0x1.d123177a8b221p+4, 0x1.0abe9f4eedc0fp-42},
        {-0x1.d851080fb9e28p+8, 0x1.81afca3a3d03bp-682},
        {0x1.043853d7f8348p+2, 0x1.d28e822dccd89p+5},
        {0x1.0887b5f96c1f8p+3, 0x1.e672079154799p+11},
        {0x1.325a861c3bda8p+7, 0x1.fb8db31755f13p+220},
        {0x1.779e19a89691cp+3, 0x1.e93fc9493002dp+16},
        {0x1.7896e177dc7cp+4, 0x1.f0c8dddd7277fp+33},
    };
    int libm_wrong = 0;
    for (const Row &r : rows) {
        ASSERT_TRUE(same_bits(exp_at_256_bits(r.x), r.rounded)) << "table row x = " << std::hexfloat << r.x;
        EXPECT_TRUE(same_bits(VExp(r.x), r.rounded)) << "x = " << std::hexfloat << r.x;
        volatile double x = r.x;  // the C library's exp at run time, not the compiler's
        libm_wrong += !same_bits(std::exp(x), r.rounded);
    }
    printf("the C library's exp is wrongly rounded on %d of these %zu arguments\n", libm_wrong,
           sizeof rows / sizeof rows[0]);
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
