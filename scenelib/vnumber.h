/*
 * vnumber.h - numeric command-line arguments read whole: the whole text is
 * the number or the argument is refused, with one line (in msg, without a
 * newline) naming the argument and the text. Leading white space and a
 * sign are accepted, as the C library reads them; nothing may follow.
 * Also the finiteness check of a scene's geometry, the numbers a header
 * brings in from outside.
 */
#ifndef VNUMBER_H
#define VNUMBER_H

#include <stddef.h>

#include "vheader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A decimal integer from minimum to maximum: no fraction, exponent or
   other base ("8.9", "1e2" and "0x8" are refused). Result 0, or 1 with msg
   filled: "<name> must be a whole number, not "<text>"" or "... from
   <minimum> to <maximum> ...". */
int VParseInteger(const char *text, const char *name, long minimum, long maximum, long *value, char *msg,
                  size_t msg_size);

/* A finite real number in the forms strtod reads ("1e2", "0.5", "0x1p3");
   "nan" and "inf", and values beyond double's range, are refused. */
int VParseReal(const char *text, const char *name, double *value, char *msg, size_t msg_size);

/* As VParseReal, for a value kept as a float: refused also when it is
   beyond float's range. */
int VParseFloat(const char *text, const char *name, float *value, char *msg, size_t msg_size);

/* A scene header's geometry is finite: the pixel size (xypixsz) and, for
   dimension 3, every slice location (loc_of_subscenes) present in the
   record. Result 0, or 1 with msg naming the item, e.g. "the pixel size
   (xypixsz) is not finite: inf x 1" or "slice location 3 of 5
   (loc_of_subscenes) is not finite: nan". */
int VCheckFiniteGeometry(const VHeader *header, char *msg, size_t msg_size);

#ifdef __cplusplus
}
#endif

#endif /* VNUMBER_H */
