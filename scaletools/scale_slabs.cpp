/*
 * scale_slabs.cpp - slab plan and slab_info layout.
 */
#include "scale_slabs.h"

#include <cstddef>

int slab_slice_count(slab_range slab)
{
    return slab.slice_end >= slab.slice_begin ? slab.slice_end - slab.slice_begin + 1 : 0;
}

int slab_chunk(int nz, int nprocs)
{
    return (nprocs + nz - 1) / nprocs;
}

std::vector<slab_range> plan_slabs(int nz, int nprocs)
{
    std::vector<slab_range> slabs((std::size_t)nprocs);
    const int chunk = slab_chunk(nz, nprocs);
    for (int i = 1; i < nprocs; i++) {
        int begin = (i - 1) * chunk;
        int end = begin + chunk - 1;
        if (begin > nz)
            begin = nz;
        if (end > nz - 1)
            end = nz - 1;
        slabs[(std::size_t)i] = slab_range{begin, end};
    }
    int begin = (nprocs - 1) * chunk;
    if (begin > nz)
        begin = nz;
    const int end = begin + chunk < nz ? begin + chunk - 1 : nz - 1;
    slabs[0] = slab_range{begin, end};
    return slabs;
}

void pack_slab_info(const slab_info *info, int message[SLAB_INFO_LENGTH])
{
    message[0] = info->slice_begin;
    message[1] = info->slice_end;
    message[2] = info->ysize;
    message[3] = info->xsize;
    message[4] = info->num_of_bits;
    message[5] = info->largest_density;
}

slab_info unpack_slab_info(const int message[SLAB_INFO_LENGTH])
{
    slab_info info;
    info.slice_begin = message[0];
    info.slice_end = message[1];
    info.ysize = message[2];
    info.xsize = message[3];
    info.num_of_bits = message[4];
    info.largest_density = message[5];
    return info;
}
