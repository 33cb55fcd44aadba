// header_text.h - a scene header in readable form, for im0info: one line per
// item that the header holds (its valid flag set), in item order, and the
// meaning of a header reader result.
#ifndef HEADER_TEXT_H
#define HEADER_TEXT_H

#include <string>

#include "vheader.h"

namespace im0 {

// "  name  value" lines of the general and the scene section.
std::string describeItems(const VHeader &header);

// The meaning of a header status (0, 104, 106, 107).
std::string statusMeaning(int status);

}  // namespace im0

#endif
