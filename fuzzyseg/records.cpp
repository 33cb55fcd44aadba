/*
 * records.cpp - the process-wide parameter records.
 */
#include "records.h"

chunk_info_t chunk_info;
object_info_t object_info;
scale_info_t scale_info;
