/* scalemap: the in-slice scale of every voxel as an 8-bit scene. */
#include "scale_tool.h"

int main(int argc, char **argv)
{
    return scale_tool_main(argc, argv, SCALE_MAP, "scalemap");
}
