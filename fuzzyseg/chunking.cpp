/*
 * chunking.cpp - division of the slices into chunks and the exchange of the
 * shared slices between consecutive chunks.
 */
#include "chunking.h"

#include <cstddef>

using std::size_t;

// Division rounded up, so that the slaves together cover all slices: 10 slices for 4 slaves give
// 13 / 4 = 3.
int slices_per_chunk(int slices, int slaves)
{
    if (slaves <= 1)
        return slices;
    return (slices + slaves - 1) / slaves;
}

std::vector<chunk_span> divide_chunks(int slices, int slaves)
{
    std::vector<chunk_span> chunks;
    if (slices <= 0 || slaves <= 0)
        return chunks;
    const int spc = slices_per_chunk(slices, slaves);
    int m = 0;
    while (m < slices) {
        chunk_span span;
        span.first_slice = m;
        // A remainder of up to spc + 1 slices goes into the last chunk, so a single slice is never
        // left over. Any chunk with overlap is thus followed by at least two slices. Ten slices at
        // 3 per chunk give 3, 3 and 4, which is fewer chunks than the 4 slaves.
        if (slices - m <= spc + 1) {
            span.num_of_slices = slices - m;
            span.overlap_slices = 0;
        } else {
            span.num_of_slices = spc;
            span.overlap_slices = 2;
        }
        chunks.push_back(span);
        m += span.num_of_slices;
    }
    return chunks;
}

// Overlap slices count for the chunk that owns them, so each slice has one answer; -1 means
// outside all chunks.
int chunk_of_slice(const std::vector<chunk_span> &chunks, int z)
{
    for (size_t s = 0; s < chunks.size(); s++)
        if (z >= chunks[s].first_slice && z < chunks[s].first_slice + chunks[s].num_of_slices)
            return static_cast<int>(s);
    return -1;
}

// overlap[s] and first[s + 1] are two chunks' values for the same slice. Where they differ, the
// chunk with the lower value gets a seed with the higher one. A false result means that all shared
// slices agree.
bool exchange_shared_slices(const std::vector<chunk_span> &chunks, int pcol, int prow,
                            const std::vector<const uint16_t *> &first, const std::vector<const uint16_t *> &overlap,
                            std::vector<seed_list> &lists)
{
    bool changed = false;
    const size_t count = chunks.size();
    for (size_t s = 0; s < count; s++)
        lists[s].seeds.clear();
    /* toward higher slices */
    for (size_t s = 1; s < count; s++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t i = static_cast<size_t>(y) * pcol + x;
                uint16_t a = overlap[s - 1][i], b = first[s][i];
                if (a > b) {
                    lists[s].seeds.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y), 0,
                                              static_cast<int16_t>(a)});
                    changed = true;
                }
            }
    /* toward lower slices */
    for (size_t s = 0; s + 1 < count; s++)
        for (int y = 0; y < prow; y++)
            for (int x = 0; x < pcol; x++) {
                const size_t i = static_cast<size_t>(y) * pcol + x;
                uint16_t a = first[s + 1][i], b = overlap[s][i];
                if (a > b) {
                    // In the chunk's own numbering, the first overlap slice comes right after its
                    // num_of_slices own slices.
                    lists[s].seeds.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y),
                                              static_cast<int16_t>(chunks[s].num_of_slices),
                                              static_cast<int16_t>(a)});
                    changed = true;
                }
            }
    return changed;
}

int next_cycle_threshold(size_t chunks, int previous, int highest)
{
    if (chunks <= 1)
        return 0;
    if (highest < 0)
        return previous;
    // Takes an eighth off the highest seed without ever raising the threshold: highest 1000 gives
    // 875, or 800 if that was the previous value.
    int band = highest - highest / 8;
    return band < previous ? band : previous;
}

// Returns -1 when there are no seeds, which next_cycle_threshold takes as a reason to keep the
// previous threshold.
int highest_seed(const std::vector<seed_list> &lists)
{
    int highest = -1;
    for (const seed_list &list : lists)
        for (const seed_record &seed : list.seeds)
            if (seed.value > highest)
                highest = seed.value;
    return highest;
}
