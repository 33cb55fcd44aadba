/*
 * tracking.cpp - the bucket priority queue and the max-min propagation of
 * connectivity inside a chunk.
 *
 * Heap records live in one pool: a record is a 32-bit next index, a 32-bit
 * prev index and the item. Record 0 is the sentinel of the free ring; each
 * non-empty bucket is a ring whose head is its newest record and whose
 * head's prev is its oldest. Popping takes the oldest record of the top
 * bucket, so items leave highest key first and, within a key, in the order
 * in which they entered that bucket.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzzy_kernels.h"

int fuzzy_progress_lines = 1;

namespace {

const int pool_growth = 1024;

struct record_links {
    int32_t next;
    int32_t prev;
};

inline record_links *links(track_heap *h, int32_t index)
{
    return reinterpret_cast<record_links *>(h->record_pool + static_cast<size_t>(index) * h->record_size);
}

inline unsigned char *item_of(track_heap *h, int32_t index)
{
    return h->record_pool + static_cast<size_t>(index) * h->record_size + sizeof(record_links);
}

/* Links records first to last in order and appends them at the end of the
   free ring. */
void append_free_records(track_heap *h, int32_t first, int32_t last)
{
    for (int32_t k = first; k < last; k++) {
        links(h, k)->next = k + 1;
        links(h, k + 1)->prev = k;
    }
    int32_t tail = links(h, 0)->prev;
    links(h, tail)->next = first;
    links(h, first)->prev = tail;
    links(h, last)->next = 0;
    links(h, 0)->prev = last;
}

int heap_grow(track_heap *h)
{
    size_t bytes = static_cast<size_t>(h->capacity + pool_growth) * h->record_size;
    unsigned char *pool = static_cast<unsigned char *>(realloc(h->record_pool, bytes));
    if (pool == NULL)
        return 1;
    h->record_pool = pool;
    append_free_records(h, h->capacity, h->capacity + pool_growth - 1);
    h->capacity += pool_growth;
    return 0;
}

/* Puts record b, holding an item of `key`, at the head of that bucket. */
void insert_in_bucket(track_heap *h, int32_t b, uint16_t key)
{
    int32_t head = h->bucket_heads[key];
    if (head == 0) {
        links(h, b)->next = b;
        links(h, b)->prev = b;
    } else {
        int32_t older = links(h, head)->prev;
        links(h, b)->next = head;
        links(h, b)->prev = older;
        links(h, head)->prev = b;
        links(h, older)->next = b;
    }
    h->bucket_heads[key] = b;
    if (key > h->top_bucket)
        h->top_bucket = key;
}

uint16_t seed_value_key(const void *item)
{
    return static_cast<uint16_t>(static_cast<const seed_record *>(item)->value);
}

uint32_t seed_voxel_slot(const void *item, const void *context)
{
    const seed_record *s = static_cast<const seed_record *>(item);
    const fuzzy_chunk *c = static_cast<const fuzzy_chunk *>(context);
    return (static_cast<uint32_t>(s->z) * c->prow + s->y) * c->pcol + s->x;
}

}  // namespace

track_heap *heap_create(int buckets, int item_size, uint16_t (*key)(const void *),
                        int (*equal)(const void *, const void *))
{
    track_heap *h = static_cast<track_heap *>(calloc(1, sizeof(track_heap)));
    if (h == NULL)
        return NULL;
    h->bucket_heads = static_cast<int32_t *>(calloc(buckets, sizeof(int32_t)));
    h->record_size = (item_size + 8 + 3) / 4 * 4;
    h->record_pool = static_cast<unsigned char *>(malloc(static_cast<size_t>(pool_growth) * h->record_size));
    if (h->bucket_heads == NULL || h->record_pool == NULL) {
        free(h->bucket_heads);
        free(h->record_pool);
        free(h);
        return NULL;
    }
    h->item_size = item_size;
    h->key = key;
    h->equal = equal;
    h->bucket_count = buckets;
    for (int32_t k = 0; k < pool_growth - 1; k++) {
        links(h, k)->next = k + 1;
        links(h, k + 1)->prev = k;
    }
    links(h, pool_growth - 1)->next = 0;
    links(h, 0)->prev = pool_growth - 1;
    h->capacity = pool_growth;
    h->count = 0;
    h->top_bucket = 0;
    return h;
}

void heap_destroy(track_heap *h)
{
    if (h == NULL)
        return;
    free(h->bucket_heads);
    free(h->record_pool);
    free(h);
}

void heap_attach_locator(track_heap *h, uint32_t (*slot_of)(const void *, const void *), const void *context,
                         int32_t *records)
{
    h->slot_of = slot_of;
    h->slot_context = context;
    h->slot_records = records;
}

int heap_push(track_heap *h, const void *item)
{
    uint16_t key = h->key(item);
    if (h->count == h->capacity - 1 && heap_grow(h) != 0)
        return 1;
    h->count++;
    int32_t b = links(h, 0)->next;
    int32_t after = links(h, b)->next;
    links(h, 0)->next = after;
    links(h, after)->prev = 0;
    memcpy(item_of(h, b), item, h->item_size);
    insert_in_bucket(h, b, key);
    if (h->slot_records != NULL)
        h->slot_records[h->slot_of(item, h->slot_context)] = b;
    return 0;
}

int heap_update(track_heap *h, const void *item, uint16_t old_key)
{
    uint16_t key = h->key(item);
    int32_t b;
    if (h->slot_records != NULL) {
        /* The located record is the one a walk of its bucket from the head
           would find: the newest record of the voxel. */
        b = h->slot_records[h->slot_of(item, h->slot_context)];
        if (b == 0)
            return 1;
        old_key = h->key(item_of(h, b));
    } else {
        int32_t head = h->bucket_heads[old_key];
        if (head == 0)
            return 1;
        b = head;
        for (;;) {
            const void *queued = item_of(h, b);
            bool same = h->equal != NULL ? h->equal(queued, item) == 0
                                         : memcmp(queued, item, 3 * sizeof(int16_t)) == 0;
            if (same)
                break;
            b = links(h, b)->next;
            if (b == head)
                return 1;
        }
    }
    int32_t head = h->bucket_heads[old_key];
    int32_t next = links(h, b)->next, prev = links(h, b)->prev;
    if (next == b) {
        h->bucket_heads[old_key] = 0;
    } else {
        if (b == head)
            h->bucket_heads[old_key] = next;
        links(h, prev)->next = next;
        links(h, next)->prev = prev;
    }
    memcpy(item_of(h, b), item, h->item_size);
    insert_in_bucket(h, b, key);
    return 0;
}

void heap_pop(track_heap *h, void *item)
{
    int32_t head = h->bucket_heads[h->top_bucket];
    int32_t b = links(h, head)->prev;
    memcpy(item, item_of(h, b), h->item_size);
    if (h->slot_records != NULL) {
        /* The locator never points at a free record. */
        uint32_t slot = h->slot_of(item, h->slot_context);
        if (h->slot_records[slot] == b)
            h->slot_records[slot] = 0;
    }
    if (b == head) {
        h->bucket_heads[h->top_bucket] = 0;
        while (h->top_bucket > 0 && h->bucket_heads[h->top_bucket] == 0)
            h->top_bucket--;
    } else {
        int32_t next = links(h, b)->next, prev = links(h, b)->prev;
        links(h, prev)->next = next;
        links(h, next)->prev = prev;
    }
    int32_t tail = links(h, 0)->prev;
    links(h, b)->prev = tail;
    links(h, tail)->next = b;
    links(h, 0)->prev = b;
    links(h, b)->next = 0;
    h->count--;
}

bool heap_is_empty(const track_heap *h)
{
    return h->count == 0;
}

int track_open(const fuzzy_chunk &c, track_session &s)
{
    s.heap = heap_create(FUZZY_FULL_CONNECTION + 1, sizeof(seed_record), seed_value_key, NULL);
    /* Zero pages from the system: only the slices the propagation reaches
       are ever touched. */
    s.records = static_cast<int32_t *>(calloc(chunk_voxels(c), sizeof(int32_t)));
    if (s.heap == NULL || s.records == NULL) {
        track_close(s);
        printf("Heap creation error...\n");
        return -1;
    }
    /* A voxel is queued exactly when the locator holds a record of it, so
       the update of a queued voxel never walks a bucket. */
    heap_attach_locator(s.heap, seed_voxel_slot, &c, s.records);
    return 0;
}

void track_close(track_session &s)
{
    heap_destroy(s.heap);
    free(s.records);
    s.heap = NULL;
    s.records = NULL;
}

int track_seed(fuzzy_chunk &c, track_session &s, const seed_record *seeds, int num_seeds)
{
    const size_t area = static_cast<size_t>(c.pcol) * c.prow;
    for (int i = 0; i < num_seeds; i++) {
        const seed_record &seed = seeds[i];
        size_t p = seed.z * area + static_cast<size_t>(seed.y) * c.pcol + seed.x;
        c.connectivity_map[p] = static_cast<uint16_t>(seed.value);
        if (heap_push(s.heap, &seed) != 0) {
            printf("Heap operation error...\n");
            return -1;
        }
    }
    return 0;
}

int track_pending(const track_session &s)
{
    return heap_is_empty(s.heap) ? -1 : s.heap->top_bucket;
}

int track_down_to(fuzzy_chunk &c, track_session &s, int threshold)
{
    const int pcol = c.pcol, prow = c.prow, depth = c.depth;
    const size_t area = static_cast<size_t>(pcol) * prow;
    track_heap *heap = s.heap;
    const int32_t *records = s.records;
    static const int steps[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    unsigned popped = 0;
    while (!heap_is_empty(heap) && heap->top_bucket >= threshold) {
        if ((++popped & 0xFFFFu) == 0 && chunk_stopped(c))
            break;
        seed_record item;
        heap_pop(heap, &item);
        const int x = item.x, y = item.y, z = item.z;
        const size_t p = z * area + static_cast<size_t>(y) * pcol + x;
        const int f = c.connectivity_map[p];
        for (int k = 0; k < 6; k++) {
            const int nx = x + steps[k][0], ny = y + steps[k][1], nz = z + steps[k][2];
            if (nx < 0 || nx >= pcol || ny < 0 || ny >= prow || nz < 0 || nz >= depth)
                continue;
            const size_t n = nz * area + static_cast<size_t>(ny) * pcol + nx;
            int a;
            switch (k) {
            case 0: a = c.x_affinity[p]; break;
            case 1: a = c.y_affinity[p]; break;
            case 2: a = c.z_affinity[p]; break;
            case 3: a = c.x_affinity[p - 1]; break;
            case 4: a = c.y_affinity[p - pcol]; break;
            default: a = c.z_affinity[p - area]; break;
            }
            const int v = f < a ? f : a;
            if (v > c.connectivity_map[n]) {
                seed_record next = {static_cast<int16_t>(nx), static_cast<int16_t>(ny), static_cast<int16_t>(nz),
                                    static_cast<int16_t>(v)};
                /* A voxel whose record has left the heap is queued afresh. */
                int failed = records[n] != 0 ? heap_update(heap, &next, c.connectivity_map[n])
                                             : heap_push(heap, &next);
                if (failed != 0) {
                    printf("Heap operation error...\n");
                    return -1;
                }
                c.connectivity_map[n] = static_cast<uint16_t>(v);
            }
        }
    }
    return 0;
}

int track_connectivity(fuzzy_chunk &c, const seed_record *seeds, int num_seeds)
{
    track_session s = {NULL, NULL};
    if (track_open(c, s) != 0)
        return -1;
    int result = track_seed(c, s, seeds, num_seeds);
    if (result == 0)
        result = track_down_to(c, s, 0);
    track_close(s);
    if (result != 0)
        return result;
    if (fuzzy_progress_lines)
        printf("\rTracking done.\n");
    fflush(stdout);
    return 0;
}
