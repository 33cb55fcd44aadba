/*
 * v_exp.cpp - exp correctly rounded through MPFR.
 */
#include "vexp.h"

#include <mpfr.h>

#include <cmath>

double VExp(double x)
{
    if (std::isnan(x))
        return x;
    if (x < -746.0)
        return 0.0;
    if (x > 710.0)
        return HUGE_VAL;
    /* Double's exponent range, so that a result below the smallest normal
       double is rounded once, at its subnormal precision. */
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    /* One pair of 53-bit numbers per thread, kept for its lifetime. */
    static thread_local struct numbers {
        mpfr_t argument, result;
        numbers()
        {
            mpfr_init2(argument, 53);
            mpfr_init2(result, 53);
        }
        ~numbers()
        {
            mpfr_clear(argument);
            mpfr_clear(result);
        }
    } n;
    mpfr_set_d(n.argument, x, MPFR_RNDN);
    const int inexact = mpfr_exp(n.result, n.argument, MPFR_RNDN);
    mpfr_subnormalize(n.result, inexact, MPFR_RNDN);
    const double y = mpfr_get_d(n.result, MPFR_RNDN);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return y;
}
