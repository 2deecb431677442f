// SPDX-License-Identifier: GPL-3.0-or-later
// Per-datagram costs. A call moves about 25 GSM blocks each way per second; these figures show
// how far below that budget coding, playing out and parsing stay. The Stranger* figures are what
// a flood costs: a stranger's datagrams read from a real loopback socket and turned away by a
// telephone in a call, through the event loop, the endpoint and the telephone.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORELA_BENCH=ON
//   cmake --build build-bench --target vorela_bench && build-bench/bench/vorela_bench
//
// Instructions per stranger's datagram, independent of the machine's load (the kernel's share,
// the system calls themselves, is not counted by it):
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*ReceiveRound*'
//            build-bench/bench/vorela_bench --benchmark_filter=StrangerVoicePort/65
//
// then the total instructions over the "datagrams read" the program prints at its end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "doubles/scripted_wave_driver.h"
#include "platform/wave/coder.h"
#include "telephone/belmora.h"
#include "telephone/controltext.h"
#include "telephone/pingtext.h"
#include "voice/playout.h"

namespace {

using namespace vorela;

wave::WAVEFORMATEX GsmFormat() {
    return {wave::WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2};
}

// The GSM record with its two extra bytes (320 samples per block).
struct GsmRecord {
    wave::WAVEFORMATEX format = GsmFormat();
    std::uint16_t samplesPerBlock = 320;
};

std::vector<std::uint8_t> ToneBlock() {
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(wave::GsmSamplesPerBlock) * 2);
    for (std::size_t i = 0; i < wave::GsmSamplesPerBlock; ++i) {
        auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
        std::memcpy(&pcm[i * 2], &s, 2);
    }
    return pcm;
}

void GsmEncodeBlock(benchmark::State& state) {
    GsmRecord record;
    auto coder = wave::MakeCoder(&record.format);
    const auto pcm = ToneBlock();
    std::vector<std::uint8_t> block(wave::GsmBlockBytes);
    for (auto _ : state) {
        coder->Encode(pcm.data(), 1, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GsmEncodeBlock);

void GsmDecodeBlock(benchmark::State& state) {
    GsmRecord record;
    auto coder = wave::MakeCoder(&record.format);
    const auto pcm = ToneBlock();
    std::vector<std::uint8_t> block(wave::GsmBlockBytes), out(pcm.size());
    coder->Encode(pcm.data(), 1, block.data());
    for (auto _ : state) {
        coder->Decode(block.data(), 1, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GsmDecodeBlock);

// One decoded block through the playout: pushed as it arrives, pulled 10 ms at a time; every
// fifth block is lost, so a fifth of the pulls fill in. One iteration is one block's 40 ms.
void PlayoutBlock(benchmark::State& state) {
    voice::Playout playout(8000, 1);
    const auto pcm = ToneBlock();
    std::vector<std::int16_t> samples(wave::GsmSamplesPerBlock), out(80);
    std::memcpy(samples.data(), pcm.data(), pcm.size());
    auto now = std::chrono::steady_clock::time_point{};
    std::uint64_t block = 0;
    for (auto _ : state) {
        if (++block % 5 != 0) playout.Push(samples.data(), samples.size(), now);
        for (int i = 0; i < 4; ++i) {
            now += std::chrono::milliseconds(10);
            playout.Pull(out.data(), out.size(), now);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlayoutBlock);

void ParseInvitationDatagram(benchmark::State& state) {
    const auto datagram =
        BuildControlDatagram(BuildInvitation("192.0.2.7", 8000, Tverbinding::GSM610, false));
    const AnsiString text(datagram.begin(), datagram.end());
    const InvitationFields start{"127.0.0.1", 8000, 2, false, {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseInvitation(text, start));
}
BENCHMARK(ParseInvitationDatagram);

void ScanEndedDatagram(benchmark::State& state) {
    const auto datagram = BuildControlDatagram(EndedText);
    const AnsiString text(datagram.begin(), datagram.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(ScanControlText(text));
}
BENCHMARK(ScanEndedDatagram);

void ScanPingRequest(benchmark::State& state) {
    std::vector<std::uint8_t> area(40, 0);
    const char request[] = "I10.0.0.1P8000V2Q8001AFOF@";
    std::memcpy(area.data(), request, sizeof request - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(ScanPing(area.data(), area.size()));
}
BENCHMARK(ScanPingRequest);

// --- A stranger's flood --------------------------------------------------------------------

// A plain datagram socket bound to a loopback address, for the bench's own senders.
class LoopbackSocket {
public:
    explicit LoopbackSocket(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            std::perror("bench socket");
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~LoopbackSocket() { ::close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Port() const { return port_; }
    void SendTo(int port, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0)
            std::perror("bench sendto");
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The socket of this process bound to `port`: the telephone's own, found as any tool would find
// it, so the bench can see when the telephone has read everything that waited there.
int SocketOnPort(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            local.sin_addr.s_addr == 0)
            return fd;
    }
    return -1;
}

bool Waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A telephone in a call with a far end at 127.0.0.1, its sound through the scripted driver. The
// far end takes in and forgets whatever the telephone sends.
struct TelephoneInCall {
    wave::ScriptedWaveDriver driver;
    QUdpSocket far;
    TBelmora phone{nullptr};
    TelephoneInCall() {
        wave::InstallWaveDriver(&driver);
        far.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&far, &QUdpSocket::readyRead, [this] {
            char buffer[2048];
            while (far.hasPendingDatagrams())
                far.readDatagram(buffer, sizeof buffer);
        });
        QUdpSocket probe; // free ports for the telephone's two endpoints
        probe.bind(QHostAddress::LocalHost, 0);
        QUdpSocket probePing;
        probePing.bind(QHostAddress::LocalHost, 0);
        const int port = probe.localPort();
        const int pingPort = probePing.localPort();
        probe.close();
        probePing.close();
        phone.SetLocal_Port(port);
        phone.SetLocal_Ping_Port(pingPort);
        phone.Local_IP = "127.0.0.1";
        phone.SetRemote_Port(far.localPort());
        phone.PlaceCall("127.0.0.1");
    }
    ~TelephoneInCall() {
        phone.SetCalling(false);
        wave::InstallWaveDriver(nullptr);
    }
};

// Every stranger's datagram the rounds below have read, for the instruction count per datagram.
std::uint64_t datagramsRead = 0;

// Runs the event loop until the socket `fd` is empty: the telephone has read and turned away all
// that waited there. Not inlined, so that callgrind can count the instructions of exactly this.
[[gnu::noinline]] void ReceiveRound(int fd) {
    while (Waiting(fd))
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Junk of the given size, the same every run. No 'Q' and no 'I', so it is never a ping that asks
// for a reply nor an invitation: what any flood's bulk is to the telephone.
std::vector<std::uint8_t> Junk(int size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
        if (b == 'Q' || b == 'I') b = 'x';
    }
    return bytes;
}

// A stranger (127.0.0.2; the peer is 127.0.0.1) sends rounds of state.range(1) datagrams of
// state.range(0) bytes to the telephone's port; the time counted is the telephone's reading them
// all. A round of 1 is a flood that the telephone keeps up with, a notice for every datagram; a
// round of 128, one that it falls behind, whole batches per notice.
void StrangerFlood(benchmark::State& state, bool pingPort) {
    TelephoneInCall call;
    const LoopbackSocket stranger("127.0.0.2");
    const int port = pingPort ? call.phone.Local_Ping_Port() : call.phone.Local_Port();
    const int fd = SocketOnPort(port);
    if (fd < 0) {
        state.SkipWithError("the telephone's socket was not found");
        return;
    }
    const auto size = static_cast<int>(state.range(0));
    const auto round = static_cast<int>(state.range(1));
    std::vector<std::vector<std::uint8_t>> junk;
    for (unsigned i = 0; i < 8; ++i)
        junk.push_back(Junk(size, i));
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < round; ++i)
            stranger.SendTo(port, junk[next++ % junk.size()]);
        state.ResumeTiming();
        ReceiveRound(fd);
        datagramsRead += static_cast<std::uint64_t>(round);
    }
    const auto datagrams = state.iterations() * round;
    state.SetItemsProcessed(datagrams);
    state.counters["per_datagram"] = benchmark::Counter(
        static_cast<double>(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void StrangerVoicePort(benchmark::State& state) {
    StrangerFlood(state, false);
}
// 65 bytes: a GSM block's size, sound were it the peer's; 150: the control size. A fixed number
// of rounds: a datagram the system turns away costs the telephone next to nothing, and timing
// only that would make the bench send for minutes.
BENCHMARK(StrangerVoicePort)->ArgsProduct({{65, 150, 1400}, {1}})->Iterations(20000);
BENCHMARK(StrangerVoicePort)->ArgsProduct({{65, 150, 1400}, {128}})->Iterations(1000);

void StrangerPingPort(benchmark::State& state) {
    StrangerFlood(state, true);
}
// 40 bytes: a ping's size, with nothing reading pings (no OnPinnged, no automatic answer).
BENCHMARK(StrangerPingPort)->ArgsProduct({{40, 150}, {1}})->Iterations(20000);
BENCHMARK(StrangerPingPort)->ArgsProduct({{40, 150}, {128}})->Iterations(1000);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "datagrams read %llu\n", static_cast<unsigned long long>(datagramsRead));
    return 0;
}
