// The block-counted sum against the plain loop, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ordered_sum.h"

namespace {

struct SumCase {
    const char *name;
    std::vector<double> values;
    std::vector<std::vector<int>> blocks;  // indices into values, in sequence order
    bool mostly_counted;                   // at most a quarter of the blocks replayed
};

void PrintTo(const SumCase &c, std::ostream *os) { *os << c.name; }

// Blocks of pseudo-random length (0 to max_length) and indices from `lowest`
// to values - 1, after an optional first block of given indices.
std::vector<std::vector<int>> random_blocks(int count, int max_length, int values, std::vector<int> first = {},
                                            int lowest = 0) {
    std::vector<std::vector<int>> blocks;
    if (!first.empty()) blocks.push_back(first);
    uint32_t seed = 2463534242u;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int b = 0; b < count; ++b) {
        std::vector<int> block(next() % static_cast<uint32_t>(max_length + 1));
        for (int &i : block) i = lowest + static_cast<int>(next() % static_cast<uint32_t>(values - lowest));
        blocks.push_back(block);
    }
    return blocks;
}

std::vector<double> squared_deviations(int n, double mean) {
    std::vector<double> v;
    for (int d = 0; d < n; ++d) {
        const double deviation = d - mean;
        v.push_back(deviation * deviation);
    }
    return v;
}

class OrderedSum : public ::testing::TestWithParam<SumCase> {};

TEST_P(OrderedSum, EqualsThePlainLoop) {
    const SumCase &c = GetParam();
    const int n = static_cast<int>(c.values.size());
    const int stride = n + 2;  // wider rows than values: the extra entries are not read
    std::vector<long long> counts(c.blocks.size() * static_cast<size_t>(stride), 7);
    double plain = 0.0;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
        for (int v = 0; v < n; ++v) counts[b * stride + v] = 0;
        for (int i : c.blocks[b]) {
            counts[b * stride + i]++;
            plain += c.values[static_cast<size_t>(i)];
        }
    }
    int replays = 0;
    const double sum = ordered_sum_from_counts(c.values.data(), n, counts.data(), stride,
                                               static_cast<int>(c.blocks.size()), [&](int b, double s) {
                                                   ++replays;
                                                   for (int i : c.blocks[static_cast<size_t>(b)])
                                                       s += c.values[static_cast<size_t>(i)];
                                                   return s;
                                               });
    EXPECT_EQ(std::signbit(sum), std::signbit(plain));
    EXPECT_EQ(sum, plain) << std::hexfloat << sum << " vs " << plain;
    // Otherwise the case would test the replay alone.
    if (c.mostly_counted) {
        EXPECT_LE(replays, static_cast<int>(c.blocks.size()) / 4);
    }
}

const double big = std::ldexp(1.0, 33);  // the unit of the sum is then 2^-19

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedSum,
    ::testing::Values(
        // The sum passes many binades, some inside a block.
        SumCase{"SquaredDeviationsOverManyBlocks", squared_deviations(7, 8.0 / 7.0), random_blocks(3000, 60, 7), true},
        SumCase{"WideValuesOverManyBlocks", squared_deviations(300, 97.3), random_blocks(2000, 40, 300), true},
        // 1 + 2^-20 lies halfway between two multiples of 2^-19: every sum
        // rounds to even, which depends on the sum before (1 + 2^-19 makes it odd).
        SumCase{"TermsHalfwayBetweenUnits", {big, 1.0 + std::ldexp(1.0, -20), 3.0 + std::ldexp(1.0, -20), 1.0 + std::ldexp(1.0, -19), 0.75},
                random_blocks(400, 30, 5, {0}, 1), false},
        // Past 2^60 a term of 1 is below half a unit and adds nothing.
        SumCase{"TermsBelowHalfAUnit", {std::ldexp(1.0, 60), 1.0, 0.4, 200.0, 0.0}, random_blocks(300, 50, 5, {0}, 1), true},
        SumCase{"ZerosAndEmptyBlocks", {0.0, 2.5}, random_blocks(200, 3, 2), true},
        SumCase{"NoBlocks", {1.0}, {}, true},
        SumCase{"NoValues", {}, {{}, {}, {}}, false}),
    [](const ::testing::TestParamInfo<SumCase> &c) { return std::string(c.param.name); });

}  // namespace
