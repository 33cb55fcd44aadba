// The lost-host heartbeats: the silence deadline on a clock of the test's,
// and two heartbeat threads over the loopback interface with short bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "heartbeat.h"

using namespace std::chrono_literals;
using TimePoint = SilenceDeadline::TimePoint;

namespace {

TEST(SilenceDeadline, APeerIsLostOnlyOnceHeardAndThenSilentForTheBound) {
    const TimePoint t0{};
    SilenceDeadline d(8000ms, 3000ms, 3, t0);
    // Never heard: not watched, however long.
    for (auto t = t0; t <= t0 + 60s; t += 1s) d.round(t);
    EXPECT_EQ(d.lostPeer(t0 + 60s), -1);

    d.heard(0, t0 + 60s);
    d.heard(2, t0 + 61s);
    for (auto t = t0 + 60s; t <= t0 + 70s; t += 1s) d.round(t);
    EXPECT_EQ(d.lostPeer(t0 + 67999ms), -1);
    EXPECT_EQ(d.lostPeer(t0 + 68s), 0);
    EXPECT_EQ(d.silence(0, t0 + 68s), 8000ms);
    EXPECT_EQ(d.silence(1, t0 + 68s), 0ms);
    // The one silent longest goes first; a beat in time keeps a peer.
    EXPECT_EQ(d.lostPeer(t0 + 70s), 0);
    d.heard(0, t0 + 70s);
    EXPECT_EQ(d.lostPeer(t0 + 70s), 2);
    d.heard(2, t0 + 70s);
    EXPECT_EQ(d.lostPeer(t0 + 77s), -1);
    // A beat that arrives late (an earlier time) does not move the clock back.
    d.heard(2, t0 + 60s);
    EXPECT_EQ(d.silence(2, t0 + 71s), 1000ms);
}

TEST(SilenceDeadline, AWatcherThatWasHeldItselfStartsTheBoundAgain) {
    const TimePoint t0{};
    SilenceDeadline d(8000ms, 3000ms, 2, t0);
    d.heard(0, t0);
    d.heard(1, t0);
    d.round(t0 + 1s);
    // Stopped for a minute (Ctrl-Z, a debugger): nobody was heard because
    // nobody listened.
    d.round(t0 + 61s);
    EXPECT_EQ(d.lostPeer(t0 + 61s), -1);
    EXPECT_EQ(d.lostPeer(t0 + 68500ms), -1);
    EXPECT_EQ(d.lostPeer(t0 + 69s), 0);
    // Rounds of the normal pace restart nothing.
    SilenceDeadline paced(8000ms, 3000ms, 1, t0);
    paced.heard(0, t0);
    for (auto t = t0; t <= t0 + 8s; t += 2500ms) paced.round(t);
    EXPECT_EQ(paced.lostPeer(t0 + 8s), 0);
}

TEST(Beat, OnlyAWholeBeatIsRead) {
    unsigned char bytes[beatBytes];
    encodeBeat(Beat{7, 0x0123456789abcdefull}, bytes);
    Beat beat{};
    ASSERT_TRUE(decodeBeat(bytes, sizeof bytes, beat));
    EXPECT_EQ(beat.rank, 7);
    EXPECT_EQ(beat.token, 0x0123456789abcdefull);
    EXPECT_FALSE(decodeBeat(bytes, sizeof bytes - 1, beat));
    unsigned char longer[beatBytes + 1] = {};
    std::copy(bytes, bytes + beatBytes, longer);
    EXPECT_FALSE(decodeBeat(longer, sizeof longer, beat));
    bytes[0] = 'X';
    EXPECT_FALSE(decodeBeat(bytes, sizeof bytes, beat));
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// What a side saw of its peer's loss.
struct Lost {
    std::atomic<int> rank{-1};
    std::atomic<long long> silenceMs{0};
    Heartbeat::LostHandler handler() {
        return [this](const Heartbeat::Peer &peer, std::chrono::milliseconds silence) {
            silenceMs = silence.count();
            rank = peer.rank;
        };
    }
};

constexpr auto interval = 20ms;
constexpr auto bound = 300ms;
constexpr uint64_t token = 42;

bool awaitLoss(const Lost &lost, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (lost.rank >= 0) return true;
        std::this_thread::sleep_for(5ms);
    }
    return lost.rank >= 0;
}

// A master and a slave keep each other while both beat; the one that stays
// learns of the other's end within the bound, whichever goes.
TEST(Heartbeat, EachSideTellsThePeerThatStoppedBeating) {
    for (bool masterStops : {false, true}) {
        SCOPED_TRACE(masterStops ? "the master stops" : "the slave stops");
        Heartbeat master, slave;
        ASSERT_GT(master.port(), 0);
        ASSERT_GT(slave.port(), 0);
        Lost masterSaw, slaveSaw;
        master.start(0, token, {Heartbeat::Peer{3, "node3", {}}}, interval, bound, masterSaw.handler());
        slave.start(3, token, {Heartbeat::Peer{0, "node1", {loopback(master.port())}}}, interval, bound,
                    slaveSaw.handler());
        std::this_thread::sleep_for(4 * bound);
        EXPECT_EQ(masterSaw.rank, -1);
        EXPECT_EQ(slaveSaw.rank, -1);

        (masterStops ? master : slave).stop();
        const Lost &stays = masterStops ? slaveSaw : masterSaw;
        ASSERT_TRUE(awaitLoss(stays, 10 * bound));
        EXPECT_EQ(stays.rank, masterStops ? 0 : 3);
        EXPECT_GE(stays.silenceMs, bound.count());
    }
}

// Beats of another job (token), of another rank, or not beats at all do
// not keep a silent peer.
TEST(Heartbeat, StrangersDatagramsDoNotKeepALostPeer) {
    Heartbeat master, slave;
    Lost masterSaw, slaveSaw;
    master.start(0, token, {Heartbeat::Peer{1, "node2", {}}}, interval, bound, masterSaw.handler());
    slave.start(1, token, {Heartbeat::Peer{0, "node1", {loopback(master.port())}}}, interval, bound,
                slaveSaw.handler());
    std::this_thread::sleep_for(2 * bound);
    slave.stop();

    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    const sockaddr_in to = loopback(master.port());
    std::vector<std::vector<unsigned char>> datagrams;
    for (Beat b : {Beat{1, token + 1}, Beat{2, token}}) {
        unsigned char bytes[beatBytes];
        encodeBeat(b, bytes);
        datagrams.emplace_back(bytes, bytes + beatBytes);
    }
    datagrams.push_back(std::vector<unsigned char>(beatBytes + 4, 0));
    const auto start = std::chrono::steady_clock::now();
    while (masterSaw.rank < 0 && std::chrono::steady_clock::now() - start < 10 * bound) {
        for (const auto &d : datagrams)
            sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(interval / 2);
    }
    close(stranger);
    EXPECT_EQ(masterSaw.rank, 1);
}

// Once the work has ended, a silent peer is no loss; stop() returns at once
// however long the interval.
TEST(Heartbeat, NoLossOnceWatchingHasEndedAndStopIsPrompt) {
    Heartbeat master, slave;
    Lost masterSaw;
    master.start(0, token, {Heartbeat::Peer{1, "node2", {}}}, interval, bound, masterSaw.handler());
    slave.start(1, token, {Heartbeat::Peer{0, "node1", {loopback(master.port())}}}, 10s, 60s, Lost().handler());
    std::this_thread::sleep_for(2 * interval);
    master.stopWatching();
    const auto start = std::chrono::steady_clock::now();
    slave.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::this_thread::sleep_for(3 * bound);
    EXPECT_EQ(masterSaw.rank, -1);
}

}  // namespace
