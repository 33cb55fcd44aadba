/*
 * ordered_sum.h - the sum of a long sequence of non-negative terms, rounded
 * after every addition in sequence order (the plain loop s += term from
 * 0.0), computed from how often each of a few term values occurs in each
 * block of the sequence, so that the blocks can be counted in parallel.
 *
 * While the running sum s stays in one binade [2^e, 2^(e+1)), the sums that
 * can be represented there are the multiples of u = 2^(e-52), and s plus a
 * term t rounds to s plus t rounded to a multiple of u: the rounding of
 * each term does not depend on s, and the block's terms add up as integers
 * in any order. A block in which the sum would reach the next binade, or
 * in which a term lies exactly halfway between two multiples of u (the
 * rounding to even then depends on s), is replayed term by term instead.
 */
#ifndef SCALETOOLS_ORDERED_SUM_H
#define SCALETOOLS_ORDERED_SUM_H

#include <functional>

/* values: value_count finite, non-negative term values. counts: blocks
   rows of `stride` (at least value_count) entries; counts[b*stride + v] is
   how often values[v] occurs in block b (entries past value_count are not
   read). replay(b, s) returns s with block b's terms added one by one in
   their order. Returns the sum of all blocks' terms, block after block,
   equal to the bit to the plain loop. */
double ordered_sum_from_counts(const double *values, int value_count, const long long *counts,
                               int stride, int blocks,
                               const std::function<double(int block, double start)> &replay);

#endif /* SCALETOOLS_ORDERED_SUM_H */
