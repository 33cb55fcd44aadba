/*
 * ordered_sum.cpp - see ordered_sum.h.
 */
#include "ordered_sum.h"

#include <cfloat>
#include <cmath>

double ordered_sum_from_counts(const double *values, int value_count, const long long *counts,
                               int stride, int blocks,
                               const std::function<double(int block, double start)> &replay)
{
    const long long units_limit = 1LL << 53; /* multiples of u in the binade: below 2^53 */
    const double two53 = 9007199254740992.0;
    double s = 0.0;
    for (int b = 0; b < blocks; b++) {
        const long long *count = counts + (long long)b * stride;
        /* From 0 (and a subnormal sum) the grid changes with nearly every
           term: that block is replayed. */
        if (!(s >= DBL_MIN)) {
            s = replay(b, s);
            continue;
        }
        int exponent = 0;
        std::frexp(s, &exponent); /* s = m * 2^exponent, 0.5 <= m < 1: u = 2^(exponent - 53) */
        long long total = (long long)std::ldexp(s, 53 - exponent); /* s / u, exact */
        bool exact = true;
        for (int v = 0; v < value_count && exact; v++) {
            const long long n = count[v];
            if (n == 0)
                continue;
            /* t / u; a term below u/2 whose scaling underflows still
               compares below one half, so it rounds to 0 as it should. */
            const double q = std::ldexp(values[v], 53 - exponent);
            if (!(q < two53)) {
                exact = false;
                break;
            }
            const double whole = std::floor(q);
            const double fraction = q - whole;
            if (fraction == 0.5) {
                exact = false;
                break;
            }
            const long long r = (long long)whole + (fraction > 0.5 ? 1 : 0);
            /* The sum must stay below 2^53 units, in the binade. */
            if (r > 0 && n > (units_limit - 1 - total) / r) {
                exact = false;
                break;
            }
            total += n * r;
        }
        s = exact ? std::ldexp((double)total, exponent - 53) : replay(b, s);
    }
    return s;
}
