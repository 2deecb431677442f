// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QTimer>

#include <vector>

#include "audio/audioerror.h"
#include "audio/soundin.h"
#include "audio/soundout.h"
#include "wave_fixture.h"

namespace vorela {
namespace {

using namespace wave;
using test::SpinUntil;
using Bytes = std::vector<std::uint8_t>;

// Block number i: i + 10 bytes of value i, so that order and length both show.
Bytes Block(int i) {
    return Bytes(static_cast<std::size_t>(i + 10), static_cast<std::uint8_t>(i));
}

// Holds the component that the tests drive. It is created once the scripted driver is installed,
// and the base TearDown releases it through DestroyComponents before the remaining notices are
// delivered, so those find no component.
class PlaybackTest : public test::WaveFixture {
protected:
    void SetUp() override {
        WaveFixture::SetUp();
        out = std::make_unique<TACMOut>(nullptr);
    }
    void DestroyComponents() override { out.reset(); }

    // PlayBlocks passes a temporary that dies as soon as the call returns, so its tests depend on
    // Play having copied the bytes.
    void Play(const Bytes& b) { out->Play(b.data(), static_cast<int>(b.size())); }
    // Both ends are included, and a range such as 1 to 0 plays nothing, which the preroll test
    // uses for a count of 0.
    void PlayBlocks(int from, int to) {
        for (int i = from; i <= to; ++i)
            Play(Block(i));
    }
    static std::vector<Bytes> Blocks(int from, int to) {
        std::vector<Bytes> v;
        for (int i = from; i <= to; ++i)
            v.push_back(Block(i));
        return v;
    }

    // Assigns a handler that records every finished header, then runs `also`.
    void Record(const std::function<void(WAVEHDR*)>& also = nullptr) {
        // The handler keeps its own copy of `also`, but whatever that lambda captured by reference
        // must still exist when the notices are delivered.
        out->OnBufferPlayed = TBufferPlayedEvent([this, also](TObject* sender, WAVEHDR* header) {
            EXPECT_EQ(sender, out.get());
            // Recorded before `also` runs, so the event counts even when `also` closes the
            // component. The pointers kept here are only compared later, never followed, because
            // the header may be released right after the event.
            played.push_back(header);
            if (also) also(header);
        });
    }

    // Checks both sides: the component must have dropped its handle and all buffers, and the
    // driver must have no playback device left open.
    void ExpectClosed() {
        EXPECT_FALSE(out->Active());
        EXPECT_EQ(out->DeviceHandle(), nullptr);
        EXPECT_TRUE(out->Buffers().empty());
        EXPECT_TRUE(out->PrerollBuffers().empty());
        EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    }

    std::unique_ptr<TACMOut> out;
    std::vector<WAVEHDR*> played;
};

class PrerollTest : public PlaybackTest, public ::testing::WithParamInterface<int> {};

// With NumBuffers n, the first n blocks are only collected, block n + 1 sends all n + 1 to the
// device in arrival order, and every later block is written by its own Play.
TEST_P(PrerollTest, FirstBlocksAreHeldBackThenWrittenInOrder) {
    const int n = GetParam();
    out->SetNumBuffers(static_cast<std::uint8_t>(n));
    out->Open(Format(Tverbinding::GSM610));
    // PrerollCount is the number of blocks still to be collected, not the number held: it starts
    // at n and reaches 0 with block n.
    EXPECT_EQ(out->PrerollCount(), n);

    PlayBlocks(1, n);
    EXPECT_EQ(driver.Count(WaveCall::OutWrite), 0);
    EXPECT_EQ(out->Buffers().size(), static_cast<std::size_t>(n));
    // A held block is owned through Buffers from the moment it is played; the preroll list names
    // the same headers.
    EXPECT_EQ(out->PrerollBuffers(), out->Buffers());
    EXPECT_EQ(out->PrerollCount(), 0);

    // With n = 4 this fifth block causes five writes; with n = 0 it is block 1 and is written at
    // once.
    Play(Block(n + 1));
    EXPECT_EQ(driver.Written(), Blocks(1, n + 1));
    EXPECT_TRUE(out->PrerollBuffers().empty());
    EXPECT_EQ(out->Buffers().size(), static_cast<std::size_t>(n + 1));
    // Compares header pointers, so the device must be playing the component's own buffers, in the
    // same order.
    EXPECT_EQ(driver.PlaybackQueue(), out->Buffers());

    Play(Block(n + 2));
    EXPECT_EQ(driver.Written(), Blocks(1, n + 2));

    // Each buffer was prepared, then written, one after the other.
    std::vector<WaveCall> expected{WaveCall::OutOpen};
    // For n = 1 this gives the open followed by three pairs of prepare and write.
    for (int i = 0; i < n + 2; ++i) {
        expected.push_back(WaveCall::OutPrepareHeader);
        expected.push_back(WaveCall::OutWrite);
    }
    EXPECT_EQ(driver.Sequence(), expected);
    for (const auto& r : driver.CallsOf(WaveCall::OutWrite)) {
        EXPECT_EQ(r.size, WaveHeaderSize);
        EXPECT_EQ(r.header->dwLoops, 1u);
        EXPECT_EQ(r.header->dwUser, 0u);
    }
}

// 4 is the component's default, 1 the shortest preroll, and 0 turns collecting off.
INSTANTIATE_TEST_SUITE_P(NumBuffers, PrerollTest, ::testing::Values(4, 1, 0));

TEST_F(PlaybackTest, CloseDuringThePrerollReleasesWithoutWriting) {
    out->Open(Format(Tverbinding::GSM610));
    PlayBlocks(1, 3);
    out->Close();
    // Headers are prepared only when they are written, so three blocks below the default count of
    // 4 leave no trace between open and reset.
    EXPECT_EQ(driver.Sequence(),
              (std::vector<WaveCall>{WaveCall::OutOpen, WaveCall::OutReset, WaveCall::OutClose}));
    ExpectClosed();
}

TEST_F(PlaybackTest, EachOpeningCollectsAfreshWithTheCurrentCount) {
    out->Open(Format(Tverbinding::GSM610));
    PlayBlocks(1, 2);
    out->Open(Format(Tverbinding::PCM8)); // ignored while open
    EXPECT_EQ(driver.Count(WaveCall::OutOpen), 1);
    EXPECT_TRUE(out->WaveFormat() == Format(Tverbinding::GSM610));
    // Two of the four blocks have been collected; had the second Open taken effect, the count
    // would be back at 4.
    EXPECT_EQ(out->PrerollCount(), 2);
    // Blocks 3 and 4 use up the count and block 5 sends all five.
    PlayBlocks(3, 5);
    out->SetNumBuffers(2); // read only by the next Open
    EXPECT_EQ(out->PrerollCount(), 0);
    Play(Block(6));
    EXPECT_EQ(driver.Written().size(), 6u);

    out->Close();
    out->Open(Format(Tverbinding::GSM610));
    EXPECT_EQ(out->PrerollCount(), 2);
    PlayBlocks(7, 8);
    // Blocks 7 and 8 are held under the new count of 2, so the driver's total, which runs on
    // across openings, stays at 6 until block 9 adds three.
    EXPECT_EQ(driver.Written().size(), 6u);
    Play(Block(9));
    EXPECT_EQ(driver.Written().size(), 9u);
}

TEST_F(PlaybackTest, EmptyNegativeAndClosedPlaysAreIgnored) {
    const Bytes b = Block(1);
    out->Play(b.data(), 10); // closed
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_TRUE(out->Buffers().empty());

    // Without a preroll an accepted block would reach the driver at once, so a wrongly taken one
    // could not go unnoticed in the held list.
    out->SetNumBuffers(0);
    out->Open(Format(Tverbinding::PCM8));
    driver.ClearCalls();
    out->Play(b.data(), 0);
    out->Play(b.data(), -5);
    out->Play(nullptr, 0);
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_TRUE(out->Buffers().empty());
}

TEST_F(PlaybackTest, ThePlayedBytesAreACopy) {
    // A count of 1 holds the first block back while its source is overwritten. It is written only
    // with the next Play, so a kept pointer would deliver 0xFF bytes.
    out->SetNumBuffers(1);
    out->Open(Format(Tverbinding::PCM8));
    Bytes mine = Block(3);
    Play(mine);
    std::fill(mine.begin(), mine.end(), 0xFF); // the caller reuses its block at once
    Play(Block(4));
    driver.FinishPlayback(2);
    EXPECT_EQ(driver.Written(), (std::vector<Bytes>{Block(3), Block(4)}));
    // Checked again for the finished blocks, since the bytes must also stay unchanged while they
    // are queued.
    EXPECT_EQ(driver.Played(), (std::vector<Bytes>{Block(3), Block(4)}));
}

TEST_F(PlaybackTest, HandlerSeesTheFinishedBufferBeforeItIsReleased) {
    out->SetNumBuffers(0);
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 2);
    const auto first = out->Buffers().front();
    Record([&](WAVEHDR* h) {
        EXPECT_EQ(Bytes(h->lpData, h->lpData + h->dwBufferLength), Block(1));
        const auto owned = out->Buffers();
        EXPECT_NE(std::find(owned.begin(), owned.end(), h), owned.end());
        EXPECT_EQ(driver.Count(WaveCall::OutUnprepareHeader), 0);
    });
    // Finishing only posts the notice; the handler runs inside DeliverNotices.
    ASSERT_EQ(driver.FinishPlayback(1), 1);
    DeliverNotices();

    EXPECT_EQ(played, std::vector<WAVEHDR*>{first});
    const auto unprepared = driver.CallsOf(WaveCall::OutUnprepareHeader);
    ASSERT_EQ(unprepared.size(), 1u);
    EXPECT_EQ(unprepared[0].header, first);
    EXPECT_EQ(out->Buffers().size(), 1u) << "the finished buffer is gone";
    EXPECT_NE(out->Buffers().front(), first);
}

TEST_F(PlaybackTest, NoticesAfterCloseOrReopenAreIgnored) {
    Record();
    out->SetNumBuffers(0);
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 3);
    driver.FinishPlayback(1); // one finished buffer on its way, and three from the reset
    out->Close();
    driver.ClearCalls();
    DeliverNotices();
    EXPECT_TRUE(played.empty());
    EXPECT_TRUE(driver.Calls().empty());
    ExpectClosed();

    // Closed and opened again before the notices arrive: they name released buffers.
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 3);
    out->Close();
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(4, 6);
    // A copy, because the component's own list is empty by the time it is compared with the
    // handler's record.
    const auto buffers = out->Buffers();
    driver.ClearCalls();
    DeliverNotices();
    EXPECT_TRUE(played.empty());
    EXPECT_TRUE(driver.Calls().empty()) << "no buffer of the new opening may be touched";
    EXPECT_EQ(driver.PlaybackQueue(), buffers);

    // Ignoring the old notices must not silence the new opening: blocks 4 to 6 still report, in
    // order.
    driver.FinishPlayback(3);
    DeliverNotices();
    EXPECT_EQ(played, buffers);
    EXPECT_TRUE(out->Buffers().empty());
}

// One refused call: `skip` lets that many calls of the kind succeed first. With a count of 4, a
// skip of 2 on the write fails the third of the five writes that block 5 sets off, and a skip of 4
// fails the last of them.
struct PlayFailure {
    int numBuffers;
    WaveCall call;
    int skip;
    MMRESULT code;
    // A code without a text of its own, such as 33, appears as a number in the message.
    const char* message;
};

TEST_F(PlaybackTest, DeviceRefusingABufferClosesAndRaisesFromPlay) {
    const PlayFailure cases[] = {
        {4, WaveCall::OutPrepareHeader, 0, 11,
         "WaveOut-PrepareHeader At least one parameter is invalid."},
        {4, WaveCall::OutWrite, 2, 33, "WaveOut-Write raised an unknown error (code #33)"},
        {4, WaveCall::OutWrite, 4, 7, "WaveOut-Write The system is unable to allocate resources."},
        {0, WaveCall::OutWrite, 0, 2, "WaveOut-Write The specified resource does not exist."},
        {0, WaveCall::OutPrepareHeader, 1, 514,
         "WaveOut-PrepareHeader Cannot perform this action on a header that has not been "
         "prepared."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        out->SetNumBuffers(static_cast<std::uint8_t>(c.numBuffers));
        out->Open(Format(Tverbinding::GSM610));
        driver.Fail(c.call, c.code, 1, c.skip);
        try {
            // Two blocks beyond the count: one releases the held blocks, and the other lets a skip
            // of 1 be reached when the count is 0.
            PlayBlocks(1, c.numBuffers + 2);
            ADD_FAILURE() << "Play did not raise";
        } catch (const EACMOut& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        ExpectClosed();
        driver.ClearCalls();
        // Six blocks exceed every count in the table, so a component still open would have called
        // the driver.
        PlayBlocks(1, 6);
        EXPECT_TRUE(driver.Calls().empty()) << "later plays are ignored";
        // Clears out this case's notices before the component is opened again for the next one.
        DeliverNotices();
        driver.ClearFailures();
    }
}

TEST_F(PlaybackTest, FailedOpenAllocatesNothing) {
    driver.Fail(WaveCall::OutOpen, WAVERR_BADFORMAT);
    try {
        out->Open(Format(Tverbinding::LERNOUT4));
        ADD_FAILURE() << "Open did not raise";
    } catch (const EACMOut& e) {
        EXPECT_EQ(e.Message(), "WaveOutOpen Unsupported audio format.");
    }
    ExpectClosed();
    PlayBlocks(1, 6);
    // The refused open is the only call; the six blocks, more than the default preroll, add none.
    EXPECT_EQ(driver.Calls().size(), 1u);
}

TEST_F(PlaybackTest, FailedUnprepareClosesAndReachesTheErrorBox) {
    Record();
    out->SetNumBuffers(0);
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 2);
    // The release happens inside a notice, where no caller of Play can catch the error, so it ends
    // in an error box.
    driver.Fail(WaveCall::OutUnprepareHeader, 514);
    driver.FinishPlayback(1);
    DeliverNotices();
    // The handler runs before the header is unprepared, so the event is not lost when that step
    // fails.
    EXPECT_EQ(played.size(), 1u);
    EXPECT_EQ(ErrorBoxes(),
              std::vector<AnsiString>{"WaveOut-UnprepareHeader Cannot perform this "
                                      "action on a header that has not been prepared."});
    ExpectClosed();
}

TEST_F(PlaybackTest, RaisingHandlerKeepsTheBufferUntilClose) {
    out->OnBufferPlayed =
        TBufferPlayedEvent([](TObject*, WAVEHDR*) { throw Exception("the handler failed"); });
    out->SetNumBuffers(0);
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 2);
    driver.FinishPlayback(1);
    DeliverNotices();
    EXPECT_EQ(ErrorBoxes(), std::vector<AnsiString>{"the handler failed"});
    // The exception leaves the notice before the release step, so the finished block 1 stays owned
    // beside the queued block 2.
    EXPECT_EQ(out->Buffers().size(), 2u);
    EXPECT_EQ(driver.Count(WaveCall::OutUnprepareHeader), 0);

    Play(Block(3)); // playback goes on
    EXPECT_EQ(driver.Written().size(), 3u);
    EXPECT_TRUE(out->Active());
    out->Close();
    ExpectClosed();
}

TEST_F(PlaybackTest, ClosedWhileTheHandlerRunsLeavesTheBufferAlone) {
    enum class How { Directly, ByNestedMessage, ClosedAndReopened };
    for (How how : {How::Directly, How::ByNestedMessage, How::ClosedAndReopened}) {
        SCOPED_TRACE(static_cast<int>(how));
        played.clear();
        Record([&](WAVEHDR*) {
            switch (how) {
            case How::Directly:
                out->Close();
                break;
            case How::ByNestedMessage:
                // The timer fires in the event loop that SpinUntil runs, so Close happens while
                // the handler is still on the stack.
                QTimer::singleShot(0, [&] { out->Close(); });
                EXPECT_TRUE(SpinUntil([&] { return !out->Active(); }));
                break;
            case How::ClosedAndReopened:
                out->Close();
                out->Open(Format(Tverbinding::PCM8));
                PlayBlocks(1, 2);
                break;
            }
            // Removes the calls made by the handler itself; whatever the driver records from here
            // on was done after the event returned.
            driver.ClearCalls();
        });
        out->SetNumBuffers(0);
        out->Open(Format(Tverbinding::PCM8));
        PlayBlocks(1, 3);
        driver.FinishPlayback(1);
        DeliverNotices();

        EXPECT_EQ(played.size(), 1u);
        EXPECT_TRUE(driver.Calls().empty()) << "nothing may follow the event";
        if (how == How::ClosedAndReopened) {
            EXPECT_TRUE(out->Active());
            EXPECT_EQ(driver.PlaybackQueue(), out->Buffers());
            // This round ends with the device open again, so it needs its own Close before the
            // common check.
            out->OnBufferPlayed = {};
            out->Close();
        }
        ExpectClosed();
        // Delivers the notices left by this round, so that they cannot count in the next.
        DeliverNotices();
    }
}

TEST_F(PlaybackTest, DeviceHandleIsNullWheneverClosed) {
    EXPECT_EQ(out->DeviceHandle(), nullptr);
    out->Open(Format(Tverbinding::PCM8));
    EXPECT_EQ(out->DeviceHandle(), driver.CallsOf(WaveCall::OutOpen).at(0).device);
    EXPECT_NE(out->DeviceHandle(), nullptr);
    std::uint32_t volume = 0;
    EXPECT_EQ(waveOutGetVolume(out->DeviceHandle(), &volume), MMSYSERR_NOERROR);
    out->Close();
    EXPECT_EQ(out->DeviceHandle(), nullptr);
}

TEST_F(PlaybackTest, DestroyedWhileOpenClosesTheDevice) {
    Record();
    out->Open(Format(Tverbinding::PCM8));
    PlayBlocks(1, 6);
    // Leaves a notice posted for a component that is about to be destroyed; delivering it later
    // must call no handler.
    driver.FinishPlayback(1);
    driver.ClearCalls();
    out.reset();
    EXPECT_EQ(driver.Sequence(), (std::vector<WaveCall>{WaveCall::OutReset, WaveCall::OutClose}));
    EXPECT_EQ(driver.OpenPlaybackDevices(), 0);
    DeliverNotices();
    EXPECT_TRUE(played.empty());
}

TEST_F(PlaybackTest, CountIsStoredAndLoaded) {
    // An untouched component stores 4, the count that applies in the tests that never call
    // SetNumBuffers.
    EXPECT_EQ(StoreProperties(*out), "NumBuffers = 4\n");
    LoadProperties(*out, "NumBuffers = 2\n");
    EXPECT_EQ(out->NumBuffers(), 2);
}

// Both components pick the device from the format tag: PCM on any suitable device, a coded
// format on device 0 through the wave mapper.
TEST_F(PlaybackTest, DeviceFollowsTheFormatTag) {
    struct Case {
        Tverbinding kind;
        int deviceId;
        std::uint32_t flags;
    };
    // Coded and PCM formats are mixed because one component serves all rows: a device or flag left
    // over from the previous opening would show.
    const Case cases[] = {
        {Tverbinding::LERNOUT4, 0, 0x10004}, {Tverbinding::PCM8, -1, 0x10000},
        {Tverbinding::GSM610, 0, 0x10004},   {Tverbinding::PCM22, -1, 0x10000},
        {Tverbinding::PCM11, -1, 0x10000},   {Tverbinding::LERNOUT8, 0, 0x10004},
    };
    TACMIn in(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        driver.ClearCalls();
        const TCodecFormat format = Format(c.kind);
        out->Open(format);
        in.Open(format);
        for (const auto& open :
             {driver.CallsOf(WaveCall::OutOpen).at(0), driver.CallsOf(WaveCall::InOpen).at(0)}) {
            EXPECT_EQ(open.deviceId, c.deviceId);
            EXPECT_EQ(open.flags, c.flags);
        }
        // The driver must be given the component's own copy of the format, as the local one ends
        // with each round.
        EXPECT_EQ(driver.CallsOf(WaveCall::OutOpen).at(0).formatAddress, &out->WaveFormat().format);
        EXPECT_TRUE(out->WaveFormat() == format) << "all 129 bytes are kept";
        in.Close();
        out->Close();
    }
}

} // namespace
} // namespace vorela
