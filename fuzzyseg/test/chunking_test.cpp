// The division into chunks, and the exchange cycles of the master checked
// against one propagation over the union of the chunks' affinity graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <vector>

#include "chunk_fixture.h"
#include "chunking.h"

namespace {

// Checks how a scene is cut into chunks and how the chunks' separate propagations are brought to
// one common result. The division is tested against fixed rows and then by rules over many sizes;
// the exchange and the cycle thresholds are tested on small hand-made values. The last test joins
// these parts: it divides a scene, gives each chunk random affinities, runs the cycles of
// propagation, exchange and new threshold, and compares every voxel with a plain graph search over
// the joined chunks.
struct division_case {
    const char *name;
    int slices, slaves;
    std::vector<chunk_span> expected;
};

class Division : public ::testing::TestWithParam<division_case> {};

TEST_P(Division, ChunksAsExpected)
{
    const division_case &c = GetParam();
    std::vector<chunk_span> got = divide_chunks(c.slices, c.slaves);
    // Ends the test on a wrong count, because the loop below indexes both vectors with the same s.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t s = 0; s < got.size(); s++) {
        EXPECT_EQ(got[s].first_slice, c.expected[s].first_slice) << "chunk " << s;
        EXPECT_EQ(got[s].num_of_slices, c.expected[s].num_of_slices) << "chunk " << s;
        EXPECT_EQ(got[s].overlap_slices, c.expected[s].overlap_slices) << "chunk " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Division,
    ::testing::Values(
        division_case{"one_slave_takes_all", 30, 1, {{0, 30, 0}}},
        division_case{"hundred_over_four", 100, 4, {{0, 25, 2}, {25, 25, 2}, {50, 25, 2}, {75, 25, 0}}},
        division_case{"hundred_one_over_four", 101, 4, {{0, 26, 2}, {26, 26, 2}, {52, 26, 2}, {78, 23, 0}}},
        // spc + 1 slices left: the last chunk takes them all rather than
        // leaving one slice for a chunk of its own.
        division_case{"last_chunk_one_longer", 9, 2, {{0, 5, 2}, {5, 4, 0}}},
        division_case{"four_slices_four_slaves", 4, 4, {{0, 1, 2}, {1, 1, 2}, {2, 2, 0}}},
        division_case{"five_slices_four_slaves", 5, 4, {{0, 2, 2}, {2, 3, 0}}},
        division_case{"one_slice", 1, 4, {{0, 1, 0}}},
        division_case{"two_slices", 2, 4, {{0, 2, 0}}}),
    [](const ::testing::TestParamInfo<division_case> &i) { return std::string(i.param.name); });

TEST(Division, EverySliceOwnedOnceAndOverlapsFollowTheirChunk)
{
    for (int n = 1; n <= 60; n++)
        for (int slaves = 1; slaves <= 9; slaves++) {
            std::vector<chunk_span> chunks = divide_chunks(n, slaves);
            ASSERT_FALSE(chunks.empty());
            EXPECT_LE(static_cast<int>(chunks.size()), slaves);
            // The first slice no chunk has claimed yet. Each chunk must start exactly there, so
            // neither a gap nor a slice with two owners gets through, and at the end it must equal
            // n.
            int next = 0;
            for (size_t s = 0; s < chunks.size(); s++) {
                const chunk_span &c = chunks[s];
                EXPECT_EQ(c.first_slice, next) << n << " " << slaves;
                EXPECT_GE(c.num_of_slices, 1);
                bool last = s + 1 == chunks.size();
                EXPECT_EQ(c.overlap_slices, last ? 0 : 2);
                // With an overlap of 2, this demands at least two slices after each chunk but the
                // last. Hence four slices over four slaves give chunks of 1, 1 and 2: a third
                // chunk of one slice would have only one slice left to overlap.
                EXPECT_LE(c.first_slice + c.num_of_slices + c.overlap_slices, n);
                next += c.num_of_slices;
            }
            EXPECT_EQ(next, n);
        }
}

TEST(Division, SeedsGoToTheChunkOwningTheirSlice)
{
    std::vector<chunk_span> chunks = divide_chunks(100, 4);
    // Chunk 2 owns slices 50 to 74, so slice 60 is its local slice 10.
    EXPECT_EQ(chunk_of_slice(chunks, 60), 2);
    EXPECT_EQ(60 - chunks[2].first_slice, 10);
    // Slice 25 is also the first overlap slice of chunk 0, but the owner is the chunk that starts
    // with it.
    EXPECT_EQ(chunk_of_slice(chunks, 25), 1);
    EXPECT_EQ(chunk_of_slice(chunks, 99), 3);
    std::vector<chunk_span> small = divide_chunks(5, 4);
    EXPECT_EQ(chunk_of_slice(small, 4), 1);
}

TEST(Exchange, SeedsTheLowerSideOfEachSharedSlice)
{
    // Three chunks over a 2 x 1 slice; chunk 0 owns 3 slices.
    std::vector<chunk_span> chunks = {{0, 3, 2}, {3, 3, 2}, {6, 3, 0}};
    // f holds each chunk's own first slice and o its first overlap slice, so o0 and f1 are two
    // views of global slice 3, and o1 and f2 of slice 6. f0 has no chunk below it and o2 none
    // above, so their values must not lead to seeds.
    std::vector<uint16_t> f0 = {9, 9}, o0 = {100, 5}, f1 = {50, 5}, o1 = {7, 7}, f2 = {7, 8}, o2 = {0, 0};
    std::vector<const uint16_t *> first = {f0.data(), f1.data(), f2.data()};
    std::vector<const uint16_t *> overlap = {o0.data(), o1.data(), o2.data()};
    std::vector<seed_list> lists(3);
    lists[2].seeds.push_back({0, 0, 0, 1});  // cleared first
    ASSERT_TRUE(exchange_shared_slices(chunks, 2, 1, first, overlap, lists));
    ASSERT_EQ(lists[0].seeds.size(), 0u);
    ASSERT_EQ(lists[1].seeds.size(), 2u);
    EXPECT_EQ(lists[1].seeds[0].x, 0);  // toward higher slices: 100 > 50
    EXPECT_EQ(lists[1].seeds[0].z, 0);
    EXPECT_EQ(lists[1].seeds[0].value, 100);
    // Global slice 6 is the local slice 3 of chunk 1, the slice just past the three it owns. The
    // voxels where both sides agree (5 and 5, 7 and 7) give no seed.
    EXPECT_EQ(lists[1].seeds[1].x, 1);  // toward lower slices: 8 > 7, at z = 3
    EXPECT_EQ(lists[1].seeds[1].z, 3);
    EXPECT_EQ(lists[1].seeds[1].value, 8);
    EXPECT_EQ(lists[2].seeds.size(), 0u);
    // Now both views of each shared slice agree, which is the state that ends the cycles. The new
    // contents have the old length, so the vectors keep their storage and the pointers in first
    // and overlap see the new values.
    o0 = {50, 5};
    f2 = {7, 7};
    EXPECT_FALSE(exchange_shared_slices(chunks, 2, 1, first, overlap, lists));
}

struct threshold_case {
    size_t chunks;
    int previous, highest, expected;
};

TEST(Exchange, CycleThresholdsWalkDownInBandsAndNeverRise)
{
    // With several chunks the threshold is the highest value less an eighth of it in integer
    // division, but not above the previous one: 3583 - 447 = 3136. Below 8 the eighth is 0, so 7
    // stays 7. The start value 4097 lies above the largest connectivity, 4096, and so never limits
    // the first threshold.
    const threshold_case cases[] = {
        {1, 4097, 4096, 0},     // one chunk: everything at once
        {4, 4097, 4096, 3584},  // an eighth below the highest
        {4, 3584, 3583, 3136},
        {4, 3584, 4096, 3584},  // a higher seed does not raise it
        {4, 3584, -1, 3584},    // nothing queued: kept
        {4, 60, 7, 7},          // below 8, one value a cycle
        {4, 7, 1, 1},
        {2, 4097, 0, 0},
    };
    for (const threshold_case &c : cases)
        EXPECT_EQ(next_cycle_threshold(c.chunks, c.previous, c.highest), c.expected)
            << c.chunks << " chunks, previous " << c.previous << ", highest " << c.highest;
    std::vector<seed_list> lists(3);
    // -1 means that no chunk has a seed; 0 could not serve, being a possible seed value.
    EXPECT_EQ(highest_seed(lists), -1);
    lists[1].seeds = {{0, 0, 0, 12}, {1, 0, 0, 300}};
    lists[2].seeds = {{0, 0, 0, 299}};
    EXPECT_EQ(highest_seed(lists), 300);
}

// Deterministic pseudo-random affinities.
struct lcg {
    uint32_t state;
    int next(int bound)
    {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
        state = state * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after short periods, so eight of them are
        // dropped before the remainder is taken. The result lies in 0 to bound - 1.
        return static_cast<int>((state >> 8) % static_cast<uint32_t>(bound));
    }
};

// Max-min propagation over an explicit graph (node values 0..4096).
std::vector<int> max_min_reference(int nodes, const std::vector<std::vector<std::pair<int, int>>> &edges,
                                   const std::vector<int> &seeds)
{
    // A node's value is the best path from any seed, where a path is worth its weakest edge: edges
    // of 3000 and 1000 in a row carry 1000. Nodes that are not reached stay 0.
    std::vector<int> value(nodes, 0);
    std::priority_queue<std::pair<int, int>> queue;
    for (int s : seeds) {
        value[s] = 4096;
        queue.push({4096, s});
    }
    while (!queue.empty()) {
        auto [v, n] = queue.top();
        queue.pop();
        // A node is queued again whenever its value rises, and the older entry stays in the queue.
        // Such an entry is out of date and is passed over here.
        if (v < value[n])
            continue;
        for (auto [m, a] : edges[n]) {
            int w = std::min(v, a);
            // Strictly greater, so an edge of affinity 0 never passes anything on and each node is
            // queued only while it improves, which ends the loop.
            if (w > value[m]) {
                value[m] = w;
                queue.push({w, m});
            }
        }
    }
    return value;
}

TEST(Exchange, CyclesReachTheConnectivityOfTheUnionOfTheChunkGraphs)
{
    const int pcol = 5, prow = 4, slices = 13;
    const size_t area = pcol * prow;
    for (int slaves : {1, 2, 3, 4, 6}) {
        std::vector<chunk_span> spans = divide_chunks(slices, slaves);
        std::vector<std::unique_ptr<test_chunk>> chunks;
        lcg random{static_cast<uint32_t>(17 + slaves)};
        for (const chunk_span &s : spans) {
            chunks.emplace_back(new test_chunk(pcol, prow, s.num_of_slices, s.overlap_slices, 8));
            test_chunk &t = *chunks.back();
            // Each chunk has affinities of its own, also over the shared slice.
            for (size_t i = 0; i < t.ax.size(); i++) {
                // next(4097) covers 0 to 4096, the full range of an affinity, both ends included.
                t.ax[i] = static_cast<uint16_t>(random.next(4097));
                t.ay[i] = static_cast<uint16_t>(random.next(4097));
                t.az[i] = static_cast<uint16_t>(random.next(4097));
            }
        }

        // Node ids: global voxels for chunk slices 0..num (num being the next
        // chunk's first slice), private nodes for each second overlap slice.
        const int global_nodes = static_cast<int>(area) * slices;
        int nodes = global_nodes;
        std::vector<int> private_base(spans.size(), -1);
        for (size_t s = 0; s < spans.size(); s++)
            if (spans[s].overlap_slices > 0) {
                // With 13 slices of 20 voxels the global nodes are 0 to 259. The first chunk with
                // an overlap gets 260 to 279 as private nodes, the next one 280 to 299.
                private_base[s] = nodes;
                nodes += static_cast<int>(area);
            }
        auto node = [&](size_t s, int x, int y, int z) {
            // For a chunk that owns 5 slices from slice 0, local slice 5 maps to global slice 5,
            // shared with the next chunk, while local slice 6 is private. The exchange compares
            // only the first overlap slice, so merging the second one would let the reference use
            // paths the cycles cannot take.
            if (z <= spans[s].num_of_slices && spans[s].first_slice + z < slices)
                return static_cast<int>((spans[s].first_slice + z) * area + y * pcol + x);
            return static_cast<int>(private_base[s] + y * pcol + x);
        };
        std::vector<std::vector<std::pair<int, int>>> edges(nodes);
        for (size_t s = 0; s < spans.size(); s++) {
            test_chunk &t = *chunks[s];
            for (int z = 0; z < t.c.depth; z++)
                for (int y = 0; y < prow; y++)
                    for (int x = 0; x < pcol; x++) {
                        size_t p = t.index(x, y, z);
                        // Affinity `a` ties a voxel to its neighbour one step up in x, y or z; a
                        // link that would leave the chunk is dropped. It is entered in both
                        // directions, since propagation may cross it either way. In the shared
                        // slice the links of both chunks stand side by side, and the stronger one
                        // decides.
                        auto link = [&](int nx, int ny, int nz, int a) {
                            if (nx >= pcol || ny >= prow || nz >= t.c.depth)
                                return;
                            int u = node(s, x, y, z), v = node(s, nx, ny, nz);
                            edges[u].push_back({v, a});
                            edges[v].push_back({u, a});
                        };
                        link(x + 1, y, z, t.ax[p]);
                        link(x, y + 1, z, t.ay[p]);
                        link(x, y, z + 1, t.az[p]);
                    }
        }

        // Seeds in the first and the last slice.
        const int seed_slices[2] = {0, slices - 1};
        std::vector<int> seed_nodes;
        std::vector<seed_list> lists(spans.size());
        for (int z : seed_slices) {
            int k = chunk_of_slice(spans, z);
            // The seed's z is local to its chunk, while the node id two lines down is built from
            // the global z; both name the voxel at x = 2, y = 1.
            lists[k].seeds.push_back({2, 1, static_cast<int16_t>(z - spans[k].first_slice), 4096});
            seed_nodes.push_back(static_cast<int>(z * area + 1 * pcol + 2));
        }
        std::vector<int> expected = max_min_reference(nodes, edges, seed_nodes);

        // The master's cycles: as the program runs them (one propagation per
        // chunk through all cycles, each down to the cycle's threshold), and
        // with every cycle propagating its seeds to the end.
        for (bool banded : {true, false}) {
            for (auto &t : chunks)
                std::fill(t->connectivity.begin(), t->connectivity.end(), 0);
            std::vector<seed_list> cycle_lists = lists;
            // In the second pass the sessions are not opened, and track_close() below is given
            // them with their null members.
            std::vector<track_session> sessions(spans.size(), track_session{nullptr, nullptr});
            if (banded) {
                for (size_t s = 0; s < spans.size(); s++)
                    ASSERT_EQ(track_open(chunks[s]->c, sessions[s]), 0);
            }
            std::vector<const uint16_t *> first(spans.size()), overlap(spans.size());
            std::vector<uint16_t> none(area, 0);
            int threshold = next_cycle_threshold(spans.size(), 4097, highest_seed(cycle_lists));
            int cycles = 0;
            bool more;
            do {
                // The highest value still waiting in any session, or -1 when all are worked off.
                // track_down_to() stops at the threshold, so a chunk can have work left even when
                // the exchange finds no difference.
                int queued = -1;
                for (size_t s = 0; s < spans.size(); s++) {
                    test_chunk &t = *chunks[s];
                    const int count = static_cast<int>(cycle_lists[s].seeds.size());
                    if (banded) {
                        ASSERT_EQ(track_seed(t.c, sessions[s], cycle_lists[s].seeds.data(), count), 0);
                        ASSERT_EQ(track_down_to(t.c, sessions[s], threshold), 0);
                        queued = std::max(queued, track_pending(sessions[s]));
                    } else if (count != 0) {
                        track_connectivity(t.c, cycle_lists[s].seeds.data(), count);
                    }
                    first[s] = t.connectivity.data();
                    // The slice after the chunk's own ones, which is the next chunk's first. The
                    // last chunk has no such slice and gets zeros instead.
                    overlap[s] =
                        spans[s].overlap_slices > 0 ? t.connectivity.data() + spans[s].num_of_slices * area : none.data();
                }
                bool changed = exchange_shared_slices(spans, pcol, prow, first, overlap, cycle_lists);
                // Both conditions are needed: without `queued` the loop would end while values
                // below the threshold still wait, without `changed` it would end before new seeds
                // are propagated.
                more = changed || queued >= 0;
                threshold = next_cycle_threshold(spans.size(), threshold, std::max(queued, highest_seed(cycle_lists)));
                cycles++;
                // Keeps a failure to settle from turning into an endless loop.
                ASSERT_LT(cycles, 1000);
            } while (more);
            for (track_session &session : sessions)
                track_close(session);
            // A single chunk has threshold 0 from the start and no shared slice, so the first
            // cycle must finish everything.
            if (spans.size() == 1) {
                EXPECT_EQ(cycles, 1);
            }
            for (size_t s = 0; s < spans.size(); s++) {
                test_chunk &t = *chunks[s];
                // Runs over the overlap slices too: the first must agree with the next chunk's
                // slice, the second with this chunk's private nodes.
                for (int z = 0; z < t.c.depth; z++)
                    for (int y = 0; y < prow; y++)
                        for (int x = 0; x < pcol; x++)
                            ASSERT_EQ(t.connectivity[t.index(x, y, z)], expected[node(s, x, y, z)])
                                << slaves << " slaves, " << (banded ? "by thresholds" : "each cycle to the end")
                                << ", chunk " << s << " voxel " << x << "," << y << "," << z;
            }
        }
    }
}

}  // namespace
