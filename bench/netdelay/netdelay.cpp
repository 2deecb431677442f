// SPDX-License-Identifier: GPL-3.0-or-later
// netdelay: an impaired link made of a netfilter queue. A firewall rule hands it the
// datagrams that reach a host (scripts/lib/link.sh puts one on a test host); it drops some in
// bursts and holds the rest for a delay with jitter, then lets them through in the order they
// came (link.h says how each figure is drawn). The kernel in use has no traffic shaper of its
// own for this.
//
//   datagram -> INPUT rule (NFQUEUE, --queue-bypass) -> queue N -> netdelay
//            -> drop now, or hold in a first-in first-out line -> accept when due -> socket
//
// One thread and one poll: it sleeps until the datagram at the head of the line is due or
// the queue has more to read, so held datagrams leave on time however many arrive. Release
// times never decrease (link.h), so the line is sorted by itself.
//
// It ends on SIGTERM, SIGINT or SIGHUP: it lets through everything it still holds, in order,
// prints its counters ("passed N dropped N bursts N") and what it really held the datagrams
// that passed, arrival to release ("held median MS p95 MS ms", once one passed), on standard
// output and unbinds. The rule
// should carry --queue-bypass, so that datagrams pass unimpaired while no netdelay is bound
// (also when one dies); while the queue itself is full the kernel lets them pass too.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include "link.h"

namespace {

// Datagrams the kernel keeps for us at most (held ones included); beyond it they pass.
constexpr std::uint32_t QueueLength = 16384;
// Room for a burst of queue messages before we read them.
constexpr int ReceiveBuffer = 8 << 20;
// Queue messages read at most before the due datagrams are released.
constexpr int ReadsPerWake = 256;

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Held {
    std::uint32_t id;
    std::int64_t arrivalNs;
    std::int64_t releaseNs;
};

struct State {
    netdelay::Link link;
    std::deque<Held> line;
    netdelay::Holds holds;
    std::uint64_t verdictErrors = 0;
};

int OnDatagram(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* opaque) {
    auto& state = *static_cast<State*>(opaque);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    const std::int64_t arrival = NowNs();
    const auto release = state.link.Arrive(arrival);
    if (!release) {
        if (nfq_set_verdict(queue, id, NF_DROP, 0, nullptr) < 0) ++state.verdictErrors;
    } else {
        state.line.push_back({id, arrival, *release});
    }
    return 0;
}

// Accepts every held datagram due by `dueNs` (all of them with INT64_MAX), in order, and
// notes how long each was held in truth.
void Release(nfq_q_handle* queue, State& state, std::int64_t dueNs) {
    while (!state.line.empty() && state.line.front().releaseNs <= dueNs) {
        if (nfq_set_verdict(queue, state.line.front().id, NF_ACCEPT, 0, nullptr) < 0) {
            ++state.verdictErrors;
        }
        state.holds.Add(NowNs() - state.line.front().arrivalNs);
        state.line.pop_front();
    }
}

int Fail(const char* what) {
    std::fprintf(stderr, "netdelay: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options =
        netdelay::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "netdelay: %s\n%s", error.c_str(), netdelay::Usage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(netdelay::Usage().c_str(), stdout);
        return 0;
    }
    netdelay::Options settings = *options;
    if (!settings.seeded) settings.seed = std::random_device()();

    // The stop signals are read from a descriptor in the same poll as the queue.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) < 0) return Fail("blocking the stop signals");
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) return Fail("signalfd");

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) return Fail("opening netfilter queues (needs CAP_NET_ADMIN)");
    State state{netdelay::Link(settings), {}, {}, 0};
    nfq_q_handle* queue =
        nfq_create_queue(handle, static_cast<std::uint16_t>(settings.queue), &OnDatagram, &state);
    if (queue == nullptr) {
        std::fprintf(stderr, "netdelay: cannot bind queue %d (is another program on it?): %s\n",
                     settings.queue, std::strerror(errno));
        nfq_close(handle);
        return 1;
    }
    // Only the verdict is ours to give: no payload is copied to us.
    if (nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0 ||
        nfq_set_queue_maxlen(queue, QueueLength) < 0 ||
        nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
        return Fail("configuring the queue");
    }
    const int fd = nfq_fd(handle);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBuffer, sizeof ReceiveBuffer) < 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer) < 0) {
        return Fail("sizing the receive buffer");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::printf("ready queue %d seed %llu\n", settings.queue,
                static_cast<unsigned long long>(settings.seed));
    std::fflush(stdout);

    std::uint64_t overruns = 0; // queue messages the kernel could not hand us
    std::vector<char> buffer(1 << 16);
    for (bool running = true; running;) {
        timespec wait{};
        timespec* timeout = nullptr;
        if (!state.line.empty()) {
            const std::int64_t left =
                std::max<std::int64_t>(state.line.front().releaseNs - NowNs(), 0);
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &wait;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) return Fail("poll");
        if (fds[1].revents != 0) running = false;
        if (fds[0].revents != 0) {
            // A flood must not keep the held ones waiting: release between batches.
            for (int reads = 0; reads < ReadsPerWake; ++reads) {
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    nfq_handle_packet(handle, buffer.data(), static_cast<int>(n));
                } else if (n < 0 && errno == ENOBUFS) {
                    ++overruns;
                } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    break;
                } else {
                    return Fail("reading the queue");
                }
            }
        }
        Release(queue, state, running ? NowNs() : INT64_MAX);
    }

    const netdelay::Counters& count = state.link.Count();
    std::printf("passed %llu dropped %llu bursts %llu\n",
                static_cast<unsigned long long>(count.passed),
                static_cast<unsigned long long>(count.dropped),
                static_cast<unsigned long long>(count.bursts));
    if (const auto median = state.holds.PercentileMs(50)) {
        std::printf("held median %.1f p95 %.1f ms\n", *median, *state.holds.PercentileMs(95));
    }
    if (overruns != 0 || state.verdictErrors != 0) {
        std::printf("overruns %llu verdict-errors %llu\n",
                    static_cast<unsigned long long>(overruns),
                    static_cast<unsigned long long>(state.verdictErrors));
    }
    std::fflush(stdout);
    nfq_destroy_queue(queue);
    nfq_close(handle);
    close(signals);
    return 0;
}
