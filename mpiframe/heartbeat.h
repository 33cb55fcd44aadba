// heartbeat.h - how the processes of a job across hosts tell that a host is
// lost, free of MPI so that it is tested alone.
//
// A host whose link goes down, whose packets are dropped or that freezes
// tells nobody: MPI's transports over TCP wait for its answer without end,
// TCP's keepalive does not see a connection cut in the middle of a run, and
// the launcher waits for its processes. So beside MPI, a thread of the
// master and of every slave on another host exchange small datagrams (UDP):
// the slave sends one to every address of the master each
// heartbeatInterval, the master answers each at once, to the address it
// came from. A peer silent for lostHostBound is lost. The beats come from a
// thread of their own, never from the work, so that a long piece of work
// cannot miss one; MPI is left to the main thread.
//
// A peer is watched from its first datagram on: where datagrams cannot pass
// between the hosts at all (a firewall), the job runs unwatched as before
// instead of being ended for a silence that is no loss.
#ifndef MPIFRAME_HEARTBEAT_H
#define MPIFRAME_HEARTBEAT_H

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A datagram each second; a peer silent for 8 s is lost.
constexpr std::chrono::milliseconds heartbeatInterval{1000};
constexpr std::chrono::milliseconds lostHostBound{8000};

// The silence of each peer against a bound, on a clock given by the caller.
// A watcher that was itself held (the process stopped, the machine
// starved) for more than its own gap limit cannot tell its peers' silence
// from its own: the bound then starts again for every peer.
class SilenceDeadline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `peers` peers, none heard yet (none watched).
    SilenceDeadline(std::chrono::milliseconds bound, std::chrono::milliseconds ownGapLimit, size_t peers,
                    TimePoint now);

    // Peer `peer` was heard at `now`; from now on it is watched.
    void heard(size_t peer, TimePoint now);
    // The watcher's round at `now`; a round more than ownGapLimit after the
    // previous one restarts every watched peer's bound at `now`.
    void round(TimePoint now);
    // The watched peer silent longest, when its silence has reached the
    // bound at `now`; -1 when there is none.
    int lostPeer(TimePoint now) const;
    // How long peer `peer` has been silent at `now` (0 when never heard).
    std::chrono::milliseconds silence(size_t peer, TimePoint now) const;
    bool everHeard(size_t peer) const { return watched[peer]; }

private:
    std::chrono::milliseconds bound, ownGapLimit;
    TimePoint lastRound;
    std::vector<TimePoint> lastHeard;
    std::vector<bool> watched;
};

// One beat: 0 the magic "ORHB", 4 the sender's rank (32-bit), 8 the job's
// token (64-bit, drawn by the master), in the machine's byte order (one
// byte order for all hosts of a job).
constexpr size_t beatBytes = 16;
struct Beat {
    int32_t rank;
    uint64_t token;
};
void encodeBeat(const Beat &beat, unsigned char (&bytes)[beatBytes]);
// False for anything but a whole beat (length, magic).
bool decodeBeat(const unsigned char *bytes, size_t length, Beat &beat);

// The IPv4 addresses of this machine's interfaces that are up, loopback
// left out, at most `limit`.
std::vector<in_addr> localAddresses(size_t limit);

// Writes `line` and a newline to `fd` in one write if `fd` takes it within
// `wait`; otherwise leaves it. For a process that ends because its peers are
// gone: the reader of its output may be held by the same loss, and a
// blocking write would hold the end for ever.
void writeLineIfTaken(int fd, const std::string &line, std::chrono::milliseconds wait);

// A thread that beats and watches one side of the job's heartbeats on a UDP
// socket of its own (bound to every address, a port the system chooses).
class Heartbeat {
public:
    struct Peer {
        int rank;
        std::string host;
        // Where beats go each interval: the master's addresses (for a
        // slave); none for a slave of the master, which is answered.
        std::vector<sockaddr_in> addresses;
    };
    // Runs on the thread when a watched peer is lost, with its silence; it
    // is expected to end the process.
    using LostHandler = std::function<void(const Peer &peer, std::chrono::milliseconds silence)>;

    // The socket alone (start() runs the thread); -1 from port() when it
    // cannot be had.
    Heartbeat();
    Heartbeat(const Heartbeat &) = delete;
    Heartbeat &operator=(const Heartbeat &) = delete;
    // Stops and joins the thread.
    ~Heartbeat();

    int port() const { return port_; }

    // Beats to `peers` as rank `self` of the job with `token` every
    // `interval` (rank 0 answers every beat instead), takes beats of that
    // token from those peers' ranks only, and calls `lost` when one is silent
    // for `bound` while watching is on.
    void start(int self, uint64_t token, std::vector<Peer> peers, std::chrono::milliseconds interval,
               std::chrono::milliseconds bound, LostHandler lost);
    // Goes on beating but no longer watches (the work has ended).
    void stopWatching();
    // Stops the thread (returns at once, however long the interval).
    void stop();

private:
    void run();
    void beat(const sockaddr_in &to);

    int socket_ = -1;
    int port_ = -1;
    int wake_[2] = {-1, -1};
    int self_ = 0;
    uint64_t token_ = 0;
    std::vector<Peer> peers_;
    std::chrono::milliseconds interval_{0}, bound_{0};
    LostHandler lost_;
    std::mutex mutex_;
    bool watching_ = true;
    bool stopping_ = false;
    std::thread thread_;
};

#endif
