#include "host_watch.h"

#include <mpi.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heartbeat.h"
#include "memory_fit.h"
#include "message_layout.h"
#include "teardown_watchdog.h"
#include "voutput.h"

namespace {

// Never destroyed: a process may end (exit, an abort) with the thread
// running, which is then ended with it.
Heartbeat *heartbeat = nullptr;

// Every rank's record for the others: 0 the host name (128 bytes,
// terminated), 128 the machine's boot id (40 bytes, terminated).
constexpr size_t hostNameBytes = 128;
constexpr size_t bootIdBytes = 40;
constexpr size_t hostRecordBytes = hostNameBytes + bootIdBytes;

// The master's record for its slaves: 0 the job's token (64-bit), 8 the
// port of its heartbeat (32-bit, 0 when there is none), 12 the number of its
// addresses (32-bit), 16 the addresses (IPv4, 4 bytes each, as in
// in_addr).
constexpr size_t maxMasterAddresses = 8;
constexpr size_t masterRecordBytes = 16 + 4 * maxMasterAddresses;

// Ends this process for a lost peer from the heartbeat's thread. The master
// asks its launcher to end the job as MPI_Abort does: a process that just
// ended would leave the launcher waiting for the lost host's report of its
// own processes.
[[noreturn]] void endForLostPeer(const std::string &line, bool endJob) {
    writeLineIfTaken(2, line, std::chrono::milliseconds(1000));
    VOutputRemoveAllNow();
    const int launcher = endJob ? launcherConnection() : -1;
    if (launcher >= 0) {
        const std::string abort = "cmd=abort exitcode=" + std::to_string(lostHostStatus) + "\n";
        ssize_t sent = send(launcher, abort.data(), abort.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
    }
    _exit(lostHostStatus);
}

std::string seconds(std::chrono::milliseconds silence) {
    return std::to_string((silence.count() + 500) / 1000) + " s";
}

}  // namespace

void jobWatchHosts() {
    int size = 1, rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (size < 2) return;

    char host[hostNameBytes] = "";
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    unsigned char own[hostRecordBytes];
    MessageWriter ownRecord(own, sizeof own);
    ownRecord.putText(0, hostNameBytes, host);
    ownRecord.putText(hostNameBytes, bootIdBytes, memfit::bootId().c_str());
    std::vector<unsigned char> all(hostRecordBytes * static_cast<size_t>(size));
    MPI_Allgather(own, static_cast<int>(hostRecordBytes), MPI_UNSIGNED_CHAR, all.data(),
                  static_cast<int>(hostRecordBytes), MPI_UNSIGNED_CHAR, MPI_COMM_WORLD);
    std::vector<std::string> hosts(static_cast<size_t>(size));
    std::vector<bool> remote(static_cast<size_t>(size));
    bool anyRemote = false;
    for (size_t r = 0; r < hosts.size(); ++r) {
        MessageReader in(all.data() + hostRecordBytes * r, hostRecordBytes);
        char name[hostNameBytes];
        in.getText(0, hostNameBytes, name);
        hosts[r] = name;
        // Another host name or another machine (boot id) than the master's.
        remote[r] = std::memcmp(all.data() + hostRecordBytes * r, all.data(), hostRecordBytes) != 0;
        anyRemote = anyRemote || remote[r];
    }
    if (!anyRemote) return;

    unsigned char master[masterRecordBytes] = {};
    if (rank == 0) {
        heartbeat = new Heartbeat;
        std::random_device entropy;
        const uint64_t token = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
        std::vector<in_addr> addresses = localAddresses(maxMasterAddresses);
        MessageWriter out(master, sizeof master);
        out.put<uint64_t>(0, token);
        out.put<int32_t>(8, heartbeat->port() > 0 && !addresses.empty() ? heartbeat->port() : 0);
        out.put<int32_t>(12, static_cast<int32_t>(addresses.size()));
        for (size_t k = 0; k < addresses.size(); ++k) out.putBytes(16 + 4 * k, &addresses[k], 4);
    }
    MPI_Bcast(master, static_cast<int>(masterRecordBytes), MPI_UNSIGNED_CHAR, 0, MPI_COMM_WORLD);
    MessageReader in(master, sizeof master);
    const uint64_t token = in.get<uint64_t>(0);
    const int port = in.get<int32_t>(8);
    const int count = in.get<int32_t>(12);
    if (port <= 0 || port > 65535 || count <= 0 || count > static_cast<int>(maxMasterAddresses)) return;

    const std::string program = program_invocation_short_name;
    if (rank == 0) {
        std::vector<Heartbeat::Peer> slaves;
        for (int r = 1; r < size; ++r)
            if (remote[static_cast<size_t>(r)]) slaves.push_back(Heartbeat::Peer{r, hosts[static_cast<size_t>(r)], {}});
        heartbeat->start(0, token, std::move(slaves), heartbeatInterval, lostHostBound,
                         [program](const Heartbeat::Peer &peer, std::chrono::milliseconds silence) {
                             endForLostPeer(program + ": rank " + std::to_string(peer.rank) + " on " + peer.host +
                                            " lost: nothing heard from its host for " + seconds(silence) +
                                            "; the job ends",
                                            true);
                         });
        return;
    }
    if (!remote[static_cast<size_t>(rank)]) return;
    Heartbeat::Peer peer{0, hosts[0], {}};
    for (int k = 0; k < count; ++k) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        in.getBytes(16 + 4 * static_cast<size_t>(k), &to.sin_addr, 4);
        peer.addresses.push_back(to);
    }
    heartbeat = new Heartbeat;
    const std::string self = program + ": slave " + std::to_string(rank) + " on " + host;
    heartbeat->start(rank, token, {peer}, heartbeatInterval, lostHostBound,
                     [self](const Heartbeat::Peer &lost, std::chrono::milliseconds silence) {
                         endForLostPeer(self + ": nothing heard from the master on " + lost.host + " for " +
                                        seconds(silence) + "; this process ends",
                                        false);
                     });
}

void jobStopWatchingHosts() {
    if (heartbeat) heartbeat->stopWatching();
}

void jobEndHostWatch() {
    if (heartbeat) heartbeat->stop();
}
