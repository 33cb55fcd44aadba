// The bucket queue and the max-min propagation inside a chunk.
#include <gtest/gtest.h>

#include <vector>

#include "chunk_fixture.h"

namespace {

// The key is the bucket number, so it has to stay below the bucket count given to heap_create.
// Connectivities run from 0 to 4096, hence the 4097 in these tests.
uint16_t value_key(const void *item)
{
    return static_cast<uint16_t>(static_cast<const seed_record *>(item)->value);
}

seed_record voxel(int x, int value)
{
    return {static_cast<int16_t>(x), 0, 0, static_cast<int16_t>(value)};
}

TEST(TrackHeap, HighestKeyFirstAndOldestFirstWithinAKey)
{
    track_heap *h = heap_create(4097, sizeof(seed_record), value_key, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->record_size, 16);
    const seed_record in[] = {voxel(1, 10), voxel(2, 4096), voxel(3, 10), voxel(4, 0), voxel(5, 4096), voxel(6, 7)};
    for (const seed_record &s : in)
        ASSERT_EQ(heap_push(h, &s), 0);
    // Bucket 4096 gives 2 and 5, bucket 10 gives 1 and 3, bucket 7 gives 6 and bucket 0 gives 4.
    const int order[] = {2, 5, 1, 3, 6, 4};
    for (int x : order) {
        ASSERT_FALSE(heap_is_empty(h));
        seed_record out;
        heap_pop(h, &out);
        EXPECT_EQ(out.x, x);
    }
    EXPECT_TRUE(heap_is_empty(h));
    EXPECT_EQ(h->top_bucket, 0);
    heap_destroy(h);
}

TEST(TrackHeap, UpdateMovesTheItemToTheBackOfItsNewBucket)
{
    track_heap *h = heap_create(4097, sizeof(seed_record), value_key, nullptr);
    const seed_record in[] = {voxel(1, 50), voxel(2, 20), voxel(3, 50), voxel(4, 20), voxel(5, 20)};
    for (const seed_record &s : in)
        heap_push(h, &s);
    seed_record raised = voxel(4, 50);  // from the middle of bucket 20 to the back of bucket 50
    // The record carries the new value, and the last argument names the bucket where the old one
    // is queued.
    EXPECT_EQ(heap_update(h, &raised, 20), 0);
    seed_record head = voxel(5, 30);  // the head (newest) of bucket 20
    EXPECT_EQ(heap_update(h, &head, 20), 0);
    seed_record alone = voxel(2, 20);  // now alone in its bucket
    EXPECT_EQ(heap_update(h, &alone, 20), 0);
    // An update moves a record and adds none, even when the new key equals the old one as in the
    // last call.
    EXPECT_EQ(h->count, 5);
    // Bucket 50 holds 1, 3 and the raised 4, bucket 30 holds 5, and bucket 20 still holds 2.
    const int order[] = {1, 3, 4, 5, 2};
    for (int x : order) {
        seed_record out;
        heap_pop(h, &out);
        EXPECT_EQ(out.x, x);
    }
    EXPECT_TRUE(heap_is_empty(h));
    seed_record missing = voxel(9, 30);
    // A voxel that is not queued is reported with 1, not inserted.
    EXPECT_EQ(heap_update(h, &missing, 20), 1);
    heap_destroy(h);
}

// Gives each record its place in the slots array, so x must be below the array's size, 10 in the
// test below, and unique among queued records.
uint32_t slot_by_x(const void *item, const void *)
{
    return static_cast<uint32_t>(static_cast<const seed_record *>(item)->x);
}

TEST(TrackHeap, ALocatorFindsTheRecordWithoutAWalkAndInTheSameOrder)
{
    track_heap *h = heap_create(4097, sizeof(seed_record), value_key, nullptr);
    // -1 marks a voxel with no queued record. The array belongs to the test and must outlive the
    // heap's use of it.
    std::vector<int32_t> slots(10, -1);
    // Attached while the heap is still empty, so that every push is entered in slots.
    heap_attach_locator(h, slot_by_x, nullptr, slots.data());
    const seed_record in[] = {voxel(1, 50), voxel(2, 20), voxel(3, 50), voxel(4, 20), voxel(5, 20)};
    for (const seed_record &s : in)
        heap_push(h, &s);
    seed_record raised = voxel(4, 50), head = voxel(5, 30), alone = voxel(2, 20);
    EXPECT_EQ(heap_update(h, &raised, 20), 0);
    EXPECT_EQ(heap_update(h, &head, 20), 0);
    EXPECT_EQ(heap_update(h, &alone, 20), 0);
    const int order[] = {1, 3, 4, 5, 2};
    for (int x : order) {
        seed_record out;
        heap_pop(h, &out);
        EXPECT_EQ(out.x, x);
    }
    // A voxel whose record has left the heap is not found.
    seed_record gone = voxel(3, 60);
    // Voxel 3 was queued in bucket 50 and has been popped. Its slot must no longer lead to the old
    // record, which may by then serve another voxel.
    EXPECT_EQ(heap_update(h, &gone, 50), 1);
    EXPECT_TRUE(heap_is_empty(h));
    heap_destroy(h);
}

TEST(TrackHeap, GrowsPastTheFirstPoolAndRecyclesRecords)
{
    track_heap *h = heap_create(4097, sizeof(seed_record), value_key, nullptr);
    // 1023 records and the sentinel fill the first pool of 1024 exactly, so the next push is the
    // one that has to grow it.
    for (int i = 0; i < 1023; i++) {
        seed_record s = voxel(i, i % 5);
        heap_push(h, &s);
    }
    EXPECT_EQ(h->capacity, 1024);  // record 0 is the sentinel
    seed_record s = voxel(1023, 1);
    heap_push(h, &s);
    EXPECT_EQ(h->capacity, 2048);
    for (int i = 1024; i < 3000; i++) {
        seed_record t = voxel(i, i % 5);
        heap_push(h, &t);
    }
    EXPECT_EQ(h->count, 3000);
    // The pool grows in steps of 1024: 3000 records and the sentinel need 3001 places, and 3072 is
    // the first size that holds them.
    EXPECT_EQ(h->capacity, 3072);
    // Values are i % 5, so the first record popped must have key 4; x starts again from -1
    // whenever the key drops.
    int last_key = 4, last_x = -1, popped = 0;
    while (!heap_is_empty(h)) {
        seed_record out;
        heap_pop(h, &out);
        if (out.value != last_key) {
            EXPECT_LT(out.value, last_key);
            last_key = out.value;
            last_x = -1;
        }
        EXPECT_GT(out.x, last_x);  // entry order within a key
        last_x = out.x;
        popped++;
    }
    EXPECT_EQ(popped, 3000);
    for (int i = 0; i < 2000; i++) {  // the freed records serve again
        seed_record t = voxel(i, 3);
        heap_push(h, &t);
    }
    EXPECT_EQ(h->capacity, 3072);
    heap_destroy(h);
}

// A row of voxels along x (one row, one slice).
struct row_chunk : test_chunk {
    explicit row_chunk(int n) : test_chunk(n, 1, 1, 0, 8, 100) {}
};

TEST(Tracking, ChainTakesItsWeakestLink)
{
    row_chunk t(4);
    // Entry x is the affinity between voxels x and x + 1, so the last one would lead out of the
    // row. From 4096 at voxel 0 the minimum stays 4096 over the first link, falls to 3000 over the
    // second and cannot rise again over the third.
    t.ax = {4096, 3000, 4096, 0};
    // Follows the assignment of a whole vector, which may move its storage. Tests that write
    // single elements in place do without it.
    t.bind();
    seed_record seed = voxel(0, 4096);
    ASSERT_EQ(track_connectivity(t.c, &seed, 1), 0);
    EXPECT_EQ(t.connectivity, (std::vector<uint16_t>{4096, 4096, 3000, 3000}));
}

TEST(Tracking, TheStrongerOfTwoPathsWins)
{
    // A 3 x 2 slice: from (0,0) to (2,0) along the top row with the weak
    // link 2000, or around through the bottom row whose weakest link is 2500.
    test_chunk t(3, 2, 1, 0, 8, 100);
    t.ax[t.index(0, 0, 0)] = 4096;
    t.ax[t.index(1, 0, 0)] = 2000;
    t.ay[t.index(0, 0, 0)] = 2500;
    t.ax[t.index(0, 1, 0)] = 4096;
    t.ax[t.index(1, 1, 0)] = 4096;
    // The link between (2,0) and (2,1), by which the path through the bottom row comes back up to
    // the target.
    t.ay[t.index(2, 0, 0)] = 4096;
    seed_record seed = {0, 0, 0, 4096};
    track_connectivity(t.c, &seed, 1);
    EXPECT_EQ(t.connectivity[t.index(2, 0, 0)], 2500);
    EXPECT_EQ(t.connectivity[t.index(1, 0, 0)], 4096);
    EXPECT_EQ(t.connectivity[t.index(2, 1, 0)], 2500);
}

TEST(Tracking, FullAffinitiesReachTheWholeChunkAndLinksOutsideAreSkipped)
{
    // Three slices and two more make a depth of 5, so the last voxel has z = 4.
    test_chunk t(4, 3, 3, 2, 8, 100);
    std::fill(t.ax.begin(), t.ax.end(), 4096);
    std::fill(t.ay.begin(), t.ay.end(), 4096);
    std::fill(t.az.begin(), t.az.end(), 4096);
    seed_record corner = {3, 2, 4, 4096};  // the last voxel: +x, +y, +z leave the chunk
    ASSERT_EQ(track_connectivity(t.c, &corner, 1), 0);
    for (uint16_t v : t.connectivity)
        EXPECT_EQ(v, 4096);
}

TEST(Tracking, LaterCallsRaiseFromTheNewSeedsOnly)
{
    row_chunk t(5);
    t.ax = {1000, 1000, 3000, 3000, 0};
    t.bind();
    seed_record first = voxel(0, 4096);
    track_connectivity(t.c, &first, 1);
    EXPECT_EQ(t.connectivity, (std::vector<uint16_t>{4096, 1000, 1000, 1000, 1000}));
    // 2500 passes the two links of 3000 to voxels 3 and 2. Over the next link just 1000 would
    // arrive at voxel 1, which already has 1000, so the propagation stops there.
    seed_record second = voxel(4, 2500);  // as the exchange would hand it in
    track_connectivity(t.c, &second, 1);
    EXPECT_EQ(t.connectivity, (std::vector<uint16_t>{4096, 1000, 2500, 2500, 2500}));
    seed_record weaker = voxel(4, 500);  // a seed replaces the stored value
    track_connectivity(t.c, &weaker, 1);
    EXPECT_EQ(t.connectivity[4], 500);
    // Propagation raises values and does not lower them: voxel 3 keeps what the stronger seed gave
    // it, and since it is not queued again it does not lift voxel 4 back.
    EXPECT_EQ(t.connectivity[3], 2500);
}

TEST(Tracking, ASeedGivenTwiceIsRaisedLikeAnyOther)
{
    row_chunk t(3);
    t.ax = {4096, 4096, 0};
    t.bind();
    // Voxel 1 is queued at 100 and again at 50 (its value is then 50); the
    // propagation from voxel 0 raises it to 4096.
    seed_record seeds[] = {voxel(1, 100), voxel(1, 50), voxel(0, 4096)};
    ASSERT_EQ(track_connectivity(t.c, seeds, 3), 0);
    EXPECT_EQ(t.connectivity, (std::vector<uint16_t>{4096, 4096, 4096}));
}

TEST(Tracking, ASessionKeepsWhatIsBelowTheThresholdQueuedAndEndsWhereOneCallEnds)
{
    // A 4 x 3 x 2 chunk of mixed affinities, seeded in two steps.
    const int pcol = 4, prow = 3, depth = 2;
    // Products modulo 4097 spread the affinities over 0 to 4096 and are the same on every run, so
    // both chunks get equal links. For i = 5 the x link is 4885 % 4097 = 788.
    auto fill = [](test_chunk &t) {
        for (size_t i = 0; i < t.ax.size(); i++) {
            t.ax[i] = static_cast<uint16_t>((i * 977) % 4097);
            t.ay[i] = static_cast<uint16_t>((i * 1553 + 300) % 4097);
            t.az[i] = static_cast<uint16_t>((i * 2311 + 100) % 4097);
        }
    };
    test_chunk whole(pcol, prow, depth, 0, 8), banded(pcol, prow, depth, 0, 8);
    fill(whole);
    fill(banded);
    const seed_record first = {0, 0, 0, 4096}, second = {3, 2, 1, 3900};
    track_connectivity(whole.c, &first, 1);
    track_connectivity(whole.c, &second, 1);

    // Both members start as null before track_open fills the session; track_close ends it after
    // the last use.
    track_session s = {nullptr, nullptr};
    ASSERT_EQ(track_open(banded.c, s), 0);
    // -1 means that nothing is queued. 0 could not say so, as it is a valid key.
    EXPECT_EQ(track_pending(s), -1);
    ASSERT_EQ(track_seed(banded.c, s, &first, 1), 0);
    EXPECT_EQ(track_pending(s), 4096);
    ASSERT_EQ(track_down_to(banded.c, s, 2000), 0);
    const int left = track_pending(s);
    EXPECT_LT(left, 2000);  // what is left waits for a lower threshold
    EXPECT_GE(left, 1);
    // A voxel is either settled at 2000 or more, or it has no more than the highest value still
    // queued; a value between the two would have been skipped.
    for (uint16_t v : banded.connectivity)
        EXPECT_TRUE(v >= 2000 || v <= left);
    // The second seed enters after the first pass, at 3900 and so above the threshold already
    // reached. The session has to go back up for it before it continues down.
    ASSERT_EQ(track_seed(banded.c, s, &second, 1), 0);
    ASSERT_EQ(track_down_to(banded.c, s, 1000), 0);
    ASSERT_EQ(track_down_to(banded.c, s, 0), 0);
    EXPECT_EQ(track_pending(s), -1);
    track_close(s);
    // Working in bands must give, voxel for voxel, what the two complete calls gave; a record lost
    // or processed too early at a threshold would show here.
    EXPECT_EQ(banded.connectivity, whole.connectivity);
}

}  // namespace
