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
    mpfr_t argument, result;
    mpfr_init2(argument, 53);
    mpfr_init2(result, 53);
    mpfr_set_d(argument, x, MPFR_RNDN);
    const int inexact = mpfr_exp(result, argument, MPFR_RNDN);
    mpfr_subnormalize(result, inexact, MPFR_RNDN);
    const double y = mpfr_get_d(result, MPFR_RNDN);
    mpfr_clear(argument);
    mpfr_clear(result);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return y;
}
