// SPDX-License-Identifier: GPL-3.0-or-later
// The two halves of the voice path, per datagram, through the real event loop and loopback
// sockets, with the scripted sound driver standing in for the devices (their coding is measured
// by datagram_bench.cpp):
//
//   CaptureBufferToSocket:    a filled capture buffer's notice → RecorderBufferFull → sendto
//   DatagramToPlaybackDevice: a datagram → VoiceDatagramReceived → ReceiveAudio → waveOutWrite
//
// A call moves about 20 to 25 datagrams each way per second; these figures show how small a
// share of one core that is.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORELA_BENCH=ON
//   cmake --build build-bench --target vorela_voice_bench && build-bench/bench/vorela_voice_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QUdpSocket>

#include "doubles/scripted_wave_driver.h"
#include "telephone/belmora.h"

namespace {

using namespace vorela;

// A far end that takes in and forgets whatever the telephone sends.
struct Sink {
    QUdpSocket socket;
    Sink() {
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
            char buffer[2048];
            while (socket.hasPendingDatagrams())
                socket.readDatagram(buffer, sizeof buffer);
        });
    }
};

// A telephone in a call with the sink, its sound through the scripted driver.
struct CallInProgress {
    wave::ScriptedWaveDriver driver;
    Sink sink;
    TBelmora phone{nullptr};
    CallInProgress() {
        wave::InstallWaveDriver(&driver);
        QUdpSocket probe; // a free port for the telephone's voice endpoint
        probe.bind(QHostAddress::LocalHost, 0);
        const int port = probe.localPort();
        probe.close();
        phone.SetLocal_Port(port);
        phone.SetLocal_Ping_Port(0);
        phone.Local_IP = "127.0.0.1";
        phone.SetRemote_Port(sink.socket.localPort());
        phone.Auto_synchronise = false; // every datagram goes through: no waiting for a drop
        phone.PlaceCall("127.0.0.1");
    }
    ~CallInProgress() {
        phone.SetCalling(false);
        wave::InstallWaveDriver(nullptr);
    }
};

template <class Done> void RunUntil(Done done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void CaptureBufferToSocket(benchmark::State& state) {
    CallInProgress call;
    std::uint64_t sent = 0;
    call.phone.OnDataSend = TGeneralEvent([&](TObject*, const AnsiString&) { ++sent; });
    const std::vector<std::uint8_t> blocks(65, 0x42);
    for (auto _ : state) {
        const std::uint64_t before = sent;
        // The Recorder queues the buffer again once its notice is handled.
        RunUntil([&] { return call.driver.FillCapture(blocks); });
        RunUntil([&] { return sent > before; });
        if (sent % 4096 == 0) call.driver.ClearRecords(); // keep the records short
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CaptureBufferToSocket)->UseRealTime();

void DatagramToPlaybackDevice(benchmark::State& state) {
    CallInProgress call;
    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    const QByteArray datagram(65, 'v');
    const auto port = static_cast<quint16>(call.phone.Local_Port());
    auto receiveOne = [&](bool heldBack) {
        const std::size_t before = call.driver.Written().size();
        peer.writeDatagram(datagram, QHostAddress::LocalHost, port);
        if (heldBack) {
            for (int i = 0; i < 100; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
        RunUntil([&] { return call.driver.Written().size() > before; });
        call.driver.FinishPlayback(1 << 20);
    };
    // The Player's start-up cushion: the first four are held back, the fifth writes them all.
    for (int i = 0; i < 4; ++i)
        receiveOne(true);
    receiveOne(false);
    std::uint64_t n = 0;
    for (auto _ : state) {
        receiveOne(false);
        if (++n % 4096 == 0) call.driver.ClearRecords();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DatagramToPlaybackDevice)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
