/* scalefilter: the scale-based smoothing of a scene as a 16-bit scene, and
   the scale map as "scaleImage.IM0". */
#include "scale_tool.h"

int main(int argc, char **argv)
{
    return scale_tool_main(argc, argv, SCALE_FILTER, "scalefilter");
}
