/*
 * vexp.h - the suite's exponential: exp(x) rounded correctly to the nearest
 * double (ties to even), subnormal results included, computed with MPFR.
 * The same bits on every processor and C library, where the C library's exp
 * may differ by one unit in the last place between machines, or between the
 * code paths one library picks by the processor's features.
 *
 * Every Gaussian table entry and weight of the programs comes from here.
 * It costs about a microsecond a call: for tables built once per run, not
 * for work per voxel.
 */
#ifndef VEXP_H
#define VEXP_H

#ifdef __cplusplus
extern "C" {
#endif

/* exp(x) correctly rounded; 0 below -746 (the result rounds to 0 there),
   +infinity above 710, x itself for a NaN. */
double VExp(double x);

#ifdef __cplusplus
}
#endif

#endif
