/*
 * Times the silence of peers and runs the thread that exchanges beats with them over UDP. The
 * Heartbeat constructor gets the socket and port, start() stores the job's settings and launches
 * run(), and stop() wakes and joins it. Each pass of run() sends the beats that are due, tells
 * SilenceDeadline the time, asks it for a lost peer, then sleeps in poll and feeds it the beats
 * that arrived. The settings are written before the thread exists; only the two flags, watching_
 * and stopping_, are shared under the mutex.
 */
#include "heartbeat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "message_layout.h"

using Clock = std::chrono::steady_clock;

SilenceDeadline::SilenceDeadline(std::chrono::milliseconds silenceBound, std::chrono::milliseconds gapLimit,
                                 size_t peers, TimePoint now)
    : bound(silenceBound), ownGapLimit(gapLimit), lastRound(now), lastHeard(peers, now), watched(peers, false) {}

void SilenceDeadline::heard(size_t peer, TimePoint now) {
    lastHeard[peer] = std::max(lastHeard[peer], now);
    watched[peer] = true;
}

void SilenceDeadline::round(TimePoint now) {
    // With a 1000 ms interval run() passes a limit of 3000 ms: rounds at 10 s and 13.5 s are 3.5 s
    // apart, so every earlier hearing time moves up to 13.5 s. This has to come before lostPeer()
    // in the same pass, or a watcher that was held would report its peers lost.
    if (now - lastRound > ownGapLimit)
        for (TimePoint &t : lastHeard) t = std::max(t, now);
    lastRound = std::max(lastRound, now);
}

int SilenceDeadline::lostPeer(TimePoint now) const {
    int lost = -1;
    for (size_t p = 0; p < lastHeard.size(); ++p) {
        if (!watched[p] || now - lastHeard[p] < bound) continue;
        // With a bound of 8 s at time 12 s, peers last heard at 1 s and 3 s are both over it, and
        // the first is returned. On a tie the lower index stays.
        if (lost < 0 || lastHeard[p] < lastHeard[static_cast<size_t>(lost)]) lost = static_cast<int>(p);
    }
    return lost;
}

std::chrono::milliseconds SilenceDeadline::silence(size_t peer, TimePoint now) const {
    if (!watched[peer] || now <= lastHeard[peer]) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - lastHeard[peer]);
}

namespace {

constexpr unsigned char beatMagic[4] = {'O', 'R', 'H', 'B'};

}  // namespace

void encodeBeat(const Beat &beat, unsigned char (&bytes)[beatBytes]) {
    MessageWriter out(bytes, beatBytes);
    out.putBytes(0, beatMagic, sizeof beatMagic);
    out.put<int32_t>(4, beat.rank);
    out.put<uint64_t>(8, beat.token);
}

bool decodeBeat(const unsigned char *bytes, size_t length, Beat &beat) {
    // The length is tested first, so memcmp and the reads below stay within the bytes received.
    if (length != beatBytes || std::memcmp(bytes, beatMagic, sizeof beatMagic) != 0) return false;
    MessageReader in(bytes, length);
    beat.rank = in.get<int32_t>(4);
    beat.token = in.get<uint64_t>(8);
    return true;
}

std::vector<in_addr> localAddresses(size_t limit) {
    std::vector<in_addr> found;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return found;
    for (ifaddrs *a = all; a && found.size() < limit; a = a->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before its
        // family.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        found.push_back(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr);
    }
    freeifaddrs(all);
    return found;
}

void writeLineIfTaken(int fd, const std::string &line, std::chrono::milliseconds wait) {
    const std::string whole = line + "\n";
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    // On a timeout, a poll error or a descriptor that reports only an error, the line is dropped.
    if (ready != 1 || !(p.revents & POLLOUT)) return;
    ssize_t n;
    do {
        n = ::write(fd, whole.data(), whole.size());
    } while (n < 0 && errno == EINTR);
}

Heartbeat::Heartbeat() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    socklen_t length = sizeof any;
    // Port 0 lets the system choose; getsockname then puts the chosen port into `any`. The pipe
    // comes last, so a failure at any step leaves only the socket to close, and port_ stays -1.
    if (bind(socket_, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr *>(&any), &length) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close(socket_);
        socket_ = -1;
        return;
    }
    port_ = ntohs(any.sin_port);
}

Heartbeat::~Heartbeat() {
    // The thread must be joined before the descriptors it polls are closed.
    stop();
    if (socket_ >= 0) close(socket_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void Heartbeat::start(int self, uint64_t token, std::vector<Peer> peers, std::chrono::milliseconds interval,
                      std::chrono::milliseconds bound, LostHandler lost) {
    if (socket_ < 0 || thread_.joinable()) return;
    self_ = self;
    token_ = token;
    peers_ = std::move(peers);
    interval_ = interval;
    bound_ = bound;
    lost_ = std::move(lost);
    thread_ = std::thread(&Heartbeat::run, this);
}

void Heartbeat::stopWatching() {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = false;
}

void Heartbeat::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before the byte is written, so the thread that poll wakes finds stopping_
    // true. Without the byte it would sleep out its current wait.
    if (wake_[1] >= 0) {
        ssize_t ignored = ::write(wake_[1], "x", 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
}

void Heartbeat::beat(const sockaddr_in &to) {
    unsigned char bytes[beatBytes];
    encodeBeat(Beat{self_, token_}, bytes);
    sendto(socket_, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
}

void Heartbeat::run() {
    SilenceDeadline deadline(bound_, 3 * interval_, peers_.size(), Clock::now());
    // Silences are looked at more often than beats go, so that a loss is
    // told close to the bound rather than up to an interval later.
    const auto pace = std::max(std::chrono::milliseconds(1), std::min(interval_, bound_ / 32));
    auto nextBeat = Clock::now();
    for (;;) {
        auto now = Clock::now();
        if (now >= nextBeat) {
            for (const Peer &peer : peers_)
                for (const sockaddr_in &to : peer.addresses) beat(to);
            nextBeat = now + interval_;
        }
        deadline.round(now);
        bool watching;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watching = watching_;
        }
        int lost = deadline.lostPeer(now);
        if (watching && lost >= 0) {
            // Called with the mutex released, so a handler may itself call stopWatching().
            lost_(peers_[static_cast<size_t>(lost)], deadline.silence(static_cast<size_t>(lost), now));
            std::lock_guard<std::mutex> lock(mutex_);
            watching_ = false;  // a handler that returned has had its say
        }
        auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(nextBeat - Clock::now()), pace);
        pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A negative timeout would make poll wait without end, hence the floor at 0. The cast
        // above drops fractions: 0.6 ms left becomes 0, and the added 1 makes poll sleep instead
        // of spinning until the beat is due.
        int ready = poll(waits, 2, static_cast<int>(std::max<long long>(left.count(), 0) + 1));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        // POLLERR is let through so that recvfrom collects a pending socket error, which would
        // otherwise end the following polls at once.
        if (ready <= 0 || !(waits[0].revents & (POLLIN | POLLERR))) continue;
        for (;;) {
            // One byte more than a beat: a 20-byte datagram is cut to 17 and fails the length
            // test, where a 16-byte buffer would make it look whole.
            unsigned char bytes[beatBytes + 1];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(socket_, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                                 &fromLength);
            if (n < 0 && errno == EINTR) continue;
            // An empty queue ends the loop here, as the socket does not block.
            if (n < 0) break;
            Beat got{};
            if (!decodeBeat(bytes, static_cast<size_t>(n), got) || got.token != token_ ||
                fromLength != sizeof from || from.sin_family != AF_INET)
                continue;
            for (size_t p = 0; p < peers_.size(); ++p) {
                if (peers_[p].rank != got.rank) continue;
                // The clock is read again because `now` dates from before the poll.
                deadline.heard(p, Clock::now());
                // The master answers each beat at once, where it came from:
                // a slave hears it from its first beat on.
                if (self_ == 0) beat(from);
            }
        }
    }
}
