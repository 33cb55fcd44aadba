/* v_number.cpp - numeric arguments read whole. */
#include "vnumber.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Returns 1 in every case, so a caller can report and fail in one return statement. A null msg or
// zero size drops the text but not the failure, and vsnprintf cuts a long text to fit.
int refuse(char *msg, size_t size, const char *format, ...) {
    if (msg && size > 0) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(msg, size, format, ap);
        va_end(ap);
    }
    return 1;
}

// Passing a null pointer to %s is undefined, so a missing argument is quoted as "".
const char *shown(const char *text) { return text ? text : ""; }

}  // namespace

extern "C" {

// Base 10 only. *value is written only on success, so a caller's default survives a refusal.
int VParseInteger(const char *text, const char *name, long minimum, long maximum, long *value, char *msg,
                  size_t msg_size) {
    if (!text || !*text) return refuse(msg, msg_size, "%s must be a whole number, not \"%s\"", name, shown(text));
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // The whole text must be used up: "12mm" stops at 'm' and is refused.
    if (end == text || *end != '\0')
        return refuse(msg, msg_size, "%s must be a whole number, not \"%s\"", name, text);
    // An overflowing text comes back clamped to LONG_MIN or LONG_MAX, which could pass the range
    // test, hence the ERANGE test.
    if (errno == ERANGE || v < minimum || v > maximum)
        return refuse(msg, msg_size, "%s must be a whole number from %ld to %ld, not \"%s\"", name, minimum, maximum,
                      text);
    *value = v;
    return 0;
}

int VParseReal(const char *text, const char *name, double *value, char *msg, size_t msg_size) {
    if (!text || !*text) return refuse(msg, msg_size, "%s must be a number, not \"%s\"", name, shown(text));
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0') return refuse(msg, msg_size, "%s must be a number, not \"%s\"", name, text);
    // ERANGE also reports underflow: "1e-400" yields a tiny value or 0 and is accepted, while
    // "1e999" yields infinity and is refused, as are "inf" and "nan".
    if (!std::isfinite(v) || (errno == ERANGE && std::fabs(v) > 1.0))
        return refuse(msg, msg_size, "%s must be a finite number, not \"%s\"", name, text);
    *value = v;
    return 0;
}

int VParseFloat(const char *text, const char *name, float *value, char *msg, size_t msg_size) {
    double v = 0;
    if (VParseReal(text, name, &v, msg, msg_size) != 0) return 1;
    // "1e39" is finite as a double but beyond float, where the cast would be undefined.
    if (std::fabs(v) > FLT_MAX) return refuse(msg, msg_size, "%s must be a finite number, not \"%s\"", name, text);
    *value = static_cast<float>(v);
    return 0;
}

int VCheckFiniteGeometry(const VHeader *header, char *msg, size_t msg_size) {
    const VSceneSection &scn = header->scn;
    if (scn.xypixsz_valid && (!std::isfinite(scn.xypixsz[0]) || !std::isfinite(scn.xypixsz[1])))
        return refuse(msg, msg_size, "the pixel size (xypixsz) is not finite: %g x %g", scn.xypixsz[0], scn.xypixsz[1]);
    if (!scn.loc_of_subscenes || !scn.num_of_subscenes) return 0;
    /* Dimension 3: one location per slice (the reader gives no array when
       the stored count differs). */
    long count = scn.dimension == 3 ? scn.num_of_subscenes[0] : 0;
    // The message counts slices from 1, hence i + 1.
    for (long i = 0; i < count; ++i)
        if (!std::isfinite(scn.loc_of_subscenes[i]))
            return refuse(msg, msg_size, "slice location %ld of %ld (loc_of_subscenes) is not finite: %g", i + 1, count,
                          scn.loc_of_subscenes[i]);
    return 0;
}

}  // extern "C"
