// Slab plan and split of the slices of scalemap and scalefilter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ostream>
#include <vector>

#include "scale_slabs.h"

namespace {

struct PlanCase {
    const char *name;
    std::vector<long long> work;  // one estimate a slice
    int nprocs;
    std::vector<std::pair<int, int>> slabs;  // rank 0 (master) first, then slaves 1..P-1
};

void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class SlabPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SlabPlan, GivesTheSlabOfEveryRank) {
    const PlanCase &c = GetParam();
    const std::vector<slab_range> slabs = plan_balanced_slabs(c.work, c.nprocs);
    ASSERT_EQ(slabs.size(), c.slabs.size());
    for (size_t i = 0; i < slabs.size(); ++i) {
        EXPECT_EQ(slabs[i].slice_begin, c.slabs[i].first) << "rank " << i;
        EXPECT_EQ(slabs[i].slice_end, c.slabs[i].second) << "rank " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlabPlan,
    ::testing::Values(
        PlanCase{"OneProcessTakesAll", std::vector<long long>(7, 5), 1, {{0, 6}}},
        PlanCase{"EqualWorkSplitsEvenly", std::vector<long long>(10, 3), 4, {{8, 9}, {0, 2}, {3, 4}, {5, 7}}},
        // The heavy last slices go to a small master's slab, the light first
        // ones to a long slab of the first slave.
        PlanCase{"HeavySlicesMakeShortSlabs", {1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 9, 9}, 3, {{11, 11}, {0, 7}, {8, 10}}},
        // A slice heavier than a share takes a slab alone; the slabs around
        // it may be empty.
        PlanCase{"OneSliceHoldsAlmostAll", {1, 100, 1}, 4, {{2, 2}, {0, 0}, {1, 1}, {2, 1}}},
        PlanCase{"OneSliceSevenProcesses", {5}, 7, {{1, 0}, {0, -1}, {0, -1}, {0, -1}, {0, 0}, {1, 0}, {1, 0}}}),
    [](const ::testing::TestParamInfo<PlanCase> &c) { return std::string(c.param.name); });

// Every slice once, in rank order, for all sizes and any work; no part holds
// more than a share plus one slice.
TEST(SlabPlan, CoversEverySliceOnceInRankOrder) {
    for (int nz = 1; nz <= 40; ++nz)
        for (int p = 1; p <= 9; ++p) {
            std::vector<long long> work(static_cast<size_t>(nz));
            long long total = 0, heaviest = 0;
            for (int z = 0; z < nz; ++z) {
                work[static_cast<size_t>(z)] = 1 + (z * 7919 + p * 31) % 23;
                total += work[static_cast<size_t>(z)];
                heaviest = std::max(heaviest, work[static_cast<size_t>(z)]);
            }
            const std::vector<slab_range> slabs = plan_balanced_slabs(work, p);
            int next = 0;
            for (int i = 1; i <= p; ++i) {
                const slab_range s = slabs[static_cast<size_t>(i % p)];
                const int count = slab_slice_count(s);
                ASSERT_GE(count, 0);
                ASSERT_EQ(s.slice_begin, next) << "nz " << nz << " P " << p << " rank " << i % p;
                ASSERT_LE(s.slice_end, nz - 1);
                next = s.slice_begin + count;
                long long sum = 0;
                for (int z = s.slice_begin; z <= s.slice_end; ++z) sum += work[static_cast<size_t>(z)];
                EXPECT_LE(sum * p, total + 2 * heaviest * p) << "nz " << nz << " P " << p << " rank " << i % p;
            }
            ASSERT_EQ(next, nz) << "nz " << nz << " P " << p;
        }
}

// A flat slice grows every ring to the last, the most work; a slice of
// strong noise stops at the first ring.
TEST(SliceWork, FlatSlicesWeighMoreThanNoisyOnes) {
    const int x = 40, y = 32;
    std::vector<unsigned short> v(static_cast<size_t>(x * y * 2));
    for (int i = 0; i < x * y; ++i) v[static_cast<size_t>(x * y + i)] = static_cast<unsigned short>((i * 7919) % 4000);
    const std::vector<long long> work = estimate_slice_work(v.data(), 16, x, y, 2, 20.0f);
    ASSERT_EQ(work.size(), 2u);
    EXPECT_GT(work[0], work[1]);
    EXPECT_EQ(work[0], 5LL * 4 * (20 + 100));  // 5 x 4 samples of scale 10
}

// Each part's cut is its slab's first slice with at least half the slab's
// work below it; the gaps lie between the cuts.
TEST(Cuts, HalveTheWorkOfEverySlabAndHoldTheSlabs) {
    struct Row {
        std::vector<long long> work;
        int nprocs;
        std::vector<int> cuts;  // parts in volume order
    } rows[] = {
        {std::vector<long long>(10, 3), 4, {2, 4, 7, 9}},  // slabs 0-2, 3-4, 5-7, 8-9
        {{1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 9, 9}, 3, {7, 11, 12}},  // slabs 0-7, 8-10, 11
        {{1, 100, 1}, 4, {1, 2, 2, 3}},                     // an empty slab cuts at its place
        {{5}, 1, {1}},
    };
    for (const Row &r : rows) {
        const std::vector<slab_range> slabs = plan_balanced_slabs(r.work, r.nprocs);
        EXPECT_EQ(plan_cuts(r.work, slabs), r.cuts);
        const std::vector<slab_range> gaps = cut_gaps(r.cuts, static_cast<int>(r.work.size()));
        ASSERT_EQ(gaps.size(), r.cuts.size() + 1);
        int next = 0;
        for (const slab_range &g : gaps) {
            EXPECT_EQ(g.slice_begin, next);
            next = g.slice_end + 1;
        }
        EXPECT_EQ(next, static_cast<int>(r.work.size()));
        // Without shared counters every part keeps to its planned slab.
        for (int p = 0; p < r.nprocs; ++p) {
            const slab_range slab = slabs[static_cast<size_t>((p + 1) % r.nprocs)];
            const slab_range lower = gaps[static_cast<size_t>(p)], upper = gaps[static_cast<size_t>(p) + 1];
            std::vector<int> worked;
            const slab_range run = work_gaps(lower, upper, p, r.nprocs, claims_for_slab(lower, upper, p, slab),
                                             [&](int z) { worked.push_back(z); });
            EXPECT_EQ(run.slice_begin, slab.slice_begin) << "part " << p;
            EXPECT_EQ(run.slice_end, slab.slice_end) << "part " << p;
            EXPECT_EQ(static_cast<int>(worked.size()), slab_slice_count(slab)) << "part " << p;
        }
    }
}

// Parts that run the split side by side, in simulated time: a part claims
// only when no other part is behind it, and slice z costs it
// cost[part] * weight[z] (1 without weights).
struct Simulation {
    std::vector<slab_range> runs;    // what work_gaps returned, by part
    std::vector<int> owner;          // the part that worked each slice (-1: none; -2: twice)
    std::vector<double> finish;      // the simulated time each part ended
};

Simulation simulate(const std::vector<slab_range> &gaps, int nz, const std::vector<double> &cost,
                    const std::vector<long long> &weight = {}) {
    const int parts = static_cast<int>(cost.size());
    Simulation sim;
    sim.runs.resize(static_cast<size_t>(parts));
    sim.owner.assign(static_cast<size_t>(nz), -1);
    std::vector<double> clock(static_cast<size_t>(parts), 0.0);
    std::vector<bool> active(static_cast<size_t>(parts), true);
    std::vector<long long> claims(gaps.size(), 0);
    std::mutex m;
    std::condition_variable turn;
    auto first = [&](int p) {
        for (int q = 0; q < parts; ++q)
            if (active[static_cast<size_t>(q)] && (clock[static_cast<size_t>(q)] < clock[static_cast<size_t>(p)] ||
                                                   (clock[static_cast<size_t>(q)] == clock[static_cast<size_t>(p)] && q < p)))
                return false;
        return true;
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < parts; ++p)
        threads.emplace_back([&, p] {
            gap_claims shared;
            shared.take = [&](int gap) {
                std::unique_lock<std::mutex> lock(m);
                turn.wait(lock, [&] { return first(p); });
                return claims[static_cast<size_t>(gap)]++;
            };
            shared.seen = [&](int gap) {
                std::unique_lock<std::mutex> lock(m);
                turn.wait(lock, [&] { return first(p); });
                return claims[static_cast<size_t>(gap)];
            };
            const slab_range run = work_gaps(
                gaps[static_cast<size_t>(p)], gaps[static_cast<size_t>(p) + 1], p, parts, shared,
                [&](int slice) {
                    std::lock_guard<std::mutex> lock(m);
                    int &o = sim.owner[static_cast<size_t>(slice)];
                    o = o == -1 ? p : -2;
                    clock[static_cast<size_t>(p)] +=
                        cost[static_cast<size_t>(p)] * (weight.empty() ? 1 : weight[static_cast<size_t>(slice)]);
                    turn.notify_all();
                });
            std::lock_guard<std::mutex> lock(m);
            sim.runs[static_cast<size_t>(p)] = run;
            active[static_cast<size_t>(p)] = false;
            turn.notify_all();
        });
    for (std::thread &t : threads) t.join();
    sim.finish = clock;
    return sim;
}

// Every slice is worked once; each part's run holds exactly the slices it
// worked, the runs in volume order; a slow part takes fewer slices and
// the others end about together.
TEST(WorkGaps, SlowerPartsTakeFewerSlicesAndEverySliceOnce) {
    struct Row {
        const char *name;
        int nz;
        std::vector<double> cost;  // per part
        int slowest;               // part expected to take the fewest slices (-1: no check)
    } rows[] = {
        {"EqualSpeeds", 40, {1, 1, 1, 1}, -1},
        {"SlowMiddlePart", 60, {1, 1, 3, 1}, 2},
        {"SlowMaster", 60, {1, 1, 1, 2.5}, 3},
        {"SlowFirstPart", 60, {2.5, 1, 1}, 0},
        {"OnePart", 9, {1}, -1},
        {"MorePartsThanSlices", 3, {1, 1, 1, 1, 1}, -1},
    };
    for (const Row &r : rows) {
        const int parts = static_cast<int>(r.cost.size());
        const std::vector<long long> work(static_cast<size_t>(r.nz), 1);
        const std::vector<slab_range> gaps = cut_gaps(plan_cuts(work, plan_balanced_slabs(work, parts)), r.nz);
        const Simulation sim = simulate(gaps, r.nz, r.cost);
        int next = 0;
        for (int p = 0; p < parts; ++p) {
            const slab_range run = sim.runs[static_cast<size_t>(p)];
            ASSERT_EQ(run.slice_begin, next) << r.name << " part " << p;
            ASSERT_GE(slab_slice_count(run), 0) << r.name << " part " << p;
            for (int z = run.slice_begin; z <= run.slice_end; ++z)
                ASSERT_EQ(sim.owner[static_cast<size_t>(z)], p) << r.name << " slice " << z;
            next = run.slice_begin + slab_slice_count(run);
        }
        ASSERT_EQ(next, r.nz) << r.name;
        const std::vector<slab_range> slabs = plan_balanced_slabs(work, parts);
        double capacity = 0.0, latest = 0.0, worst = 0.0, fixed = 0.0;
        for (int p = 0; p < parts; ++p) {
            const double c = r.cost[static_cast<size_t>(p)];
            capacity += 1.0 / c;
            latest = std::max(latest, sim.finish[static_cast<size_t>(p)]);
            worst = std::max(worst, c);
            fixed = std::max(fixed, c * slab_slice_count(slabs[static_cast<size_t>((p + 1) % parts)]));
        }
        // The ideal end is nz / capacity. A part passes work to its
        // neighbours only, so a slow part at one end keeps some of its own.
        EXPECT_LE(latest, r.nz / capacity * 1.25 + worst) << r.name;
        // No worse than the fixed slabs but for the last slice, and clearly
        // better when a part is slow.
        EXPECT_LE(latest, r.slowest >= 0 ? fixed * 0.8 : fixed + worst) << r.name;
        for (int p = 0; p < parts && r.slowest >= 0; ++p) {
            if (p == r.slowest) continue;
            EXPECT_LT(slab_slice_count(sim.runs[static_cast<size_t>(r.slowest)]),
                      slab_slice_count(sim.runs[static_cast<size_t>(p)]))
                << r.name << " part " << p;
        }
    }
}

// On the work of a head (light slices at the ends, heavy ones in the
// middle) with the plan made from that work, the parts end within one
// slice of the ideal whichever part runs slower, an end part too, whose
// work can only pass along the chain of parts.
TEST(WorkGaps, HeadLikeWorkEndsWithinOneSliceOfTheIdeal) {
    const int nz = 181;
    std::vector<long long> weight(static_cast<size_t>(nz));
    long long total = 0, heaviest = 0;
    for (int z = 0; z < nz; ++z) {
        const double d = (z - 85) / 40.0;
        weight[static_cast<size_t>(z)] = 1 + static_cast<long long>(9 * std::exp(-d * d));
        total += weight[static_cast<size_t>(z)];
        heaviest = std::max(heaviest, weight[static_cast<size_t>(z)]);
    }
    const std::vector<std::vector<double>> rows = {
        {1, 1, 1, 1}, {1.3, 1, 1, 1}, {1, 1, 1, 2}, {1.3, 1.3, 1, 1}, {1.3, 1.3, 1.3, 1}, {2, 1, 1, 1}, {1.3, 1, 1},
    };
    for (const std::vector<double> &cost : rows) {
        const int parts = static_cast<int>(cost.size());
        const std::vector<slab_range> gaps = cut_gaps(plan_cuts(weight, plan_balanced_slabs(weight, parts)), nz);
        const Simulation sim = simulate(gaps, nz, cost, weight);
        double capacity = 0.0;
        for (double c : cost) capacity += 1.0 / c;
        const double ideal = total / capacity;
        const double latest = *std::max_element(sim.finish.begin(), sim.finish.end());
        EXPECT_LE(latest, ideal + heaviest * *std::max_element(cost.begin(), cost.end()))
            << ::testing::PrintToString(cost);
    }
}

}  // namespace
