// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audioerror.h"
#include "audio/soundin.h"
#include "wave_fixture.h"

namespace vorela {
namespace {

using namespace wave;
using test::SpinUntil;
using Bytes = std::vector<std::uint8_t>;

// One event as the handler saw it. The bytes are copied while the handler runs; the pointer is
// kept for comparing, not for reading later.
struct Delivery {
    TObject* sender;
    const void* data;
    Bytes bytes;
};

// Runs the capture component against the scripted wave driver. A test has the driver fill a buffer
// or fail a call, then pumps the notices with DeliverNotices or SpinUntil; the component handles a
// filled buffer only at that point. This gap lets a test close, reopen or destroy the component
// while notices are still on their way.
class CaptureTest : public test::WaveFixture {
protected:
    void SetUp() override {
        WaveFixture::SetUp();
        in = std::make_unique<TACMIn>(nullptr);
    }
    void DestroyComponents() override { in.reset(); }

    // Assigns a handler that records every delivery, then runs `also`.
    void Record(const std::function<void()>& also = nullptr) {
        // The extra step is captured by value, since the handler outlives this call. The delivery
        // is recorded before it runs, so it can count the current event among the deliveries.
        in->OnBufferFull =
            TBufferFullEvent([this, also](TObject* sender, const void* data, int size) {
                const auto* p = static_cast<const std::uint8_t*>(data);
                deliveries.push_back({sender, data, Bytes(p, p + size)});
                if (also) also();
            });
    }

    // Looks at both sides: the component must have let go of its handle and buffers, and the
    // driver must have no capture device open.
    void ExpectClosed() {
        EXPECT_FALSE(in->Active());
        EXPECT_EQ(in->DeviceHandle(), nullptr);
        EXPECT_TRUE(in->Buffers().empty());
        EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    }

    // The bytes the driver writes when it is asked to fill n bytes, so a delivery can be compared
    // byte by byte.
    static Bytes Pattern(std::uint32_t n) {
        Bytes b(n);
        for (std::uint32_t i = 0; i < n; ++i)
            b[i] = ScriptedWaveDriver::PatternByte(i);
        return b;
    }

    std::unique_ptr<TACMIn> in;
    std::vector<Delivery> deliveries;
};

TEST_F(CaptureTest, OpenQueuesEveryBufferBeforeStarting) {
    in->SetNumBuffers(4);
    in->SetBufferSize(100);
    const TCodecFormat format = Format(Tverbinding::GSM610);
    in->Open(format);

    using C = WaveCall;
    // Each buffer is prepared and then queued, and the start comes last, so the device has
    // somewhere to record from its first moment.
    EXPECT_EQ(driver.Sequence(),
              (std::vector<C>{C::InOpen, C::InPrepareHeader, C::InAddBuffer, C::InPrepareHeader,
                              C::InAddBuffer, C::InPrepareHeader, C::InAddBuffer,
                              C::InPrepareHeader, C::InAddBuffer, C::InStart}));
    EXPECT_TRUE(in->Active());
    const auto open = driver.CallsOf(C::InOpen).at(0);
    EXPECT_EQ(open.callback, in->NotifyWindow());
    EXPECT_EQ(open.instance, 0u);
    EXPECT_EQ(open.formatAddress, &in->WaveFormat().format) << "the device gets the own copy";
    // The GSM record is 18 bytes plus the 2 that its cbSize announces; the driver reads no more
    // than these 20.
    EXPECT_EQ(open.format, Bytes(format.Bytes(), format.Bytes() + 20));
    EXPECT_EQ(in->DeviceHandle(), open.device);
    EXPECT_TRUE(in->WaveFormat() == format) << "all 129 bytes are kept";

    std::vector<WAVEHDR*> added;
    for (const auto& r : driver.CallsOf(C::InAddBuffer)) {
        EXPECT_EQ(r.size, WaveHeaderSize);
        EXPECT_EQ(r.header->dwBufferLength, 100u);
        added.push_back(r.header);
    }
    // The driver must receive the component's own headers, in the order the component lists them.
    EXPECT_EQ(added, in->Buffers());
    EXPECT_EQ(driver.CaptureQueue(), in->Buffers());

    // Without buffers the device is still opened and started.
    in->Close();
    driver.ClearCalls();
    // Zero buffers is a valid setting and not an error, though such a device has nothing to fill.
    in->SetNumBuffers(0);
    in->Open(format);
    EXPECT_EQ(driver.Sequence(), (std::vector<C>{C::InOpen, C::InStart}));
    EXPECT_TRUE(in->Active());
}

TEST_F(CaptureTest, OpenWhileOpenAndCloseWhileClosedDoNothing) {
    in->Close();
    EXPECT_TRUE(driver.Calls().empty());

    in->Open(Format(Tverbinding::GSM610));
    driver.ClearCalls();
    // A second Open is ignored as a whole: the other format it brings must not replace the one in
    // use.
    in->Open(Format(Tverbinding::PCM8));
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_TRUE(in->WaveFormat() == Format(Tverbinding::GSM610));

    in->Close();
    // The reset comes first because it takes the queued buffers back from the device; a wave
    // device refuses to close while it still holds some.
    EXPECT_EQ(driver.Sequence(), (std::vector<WaveCall>{WaveCall::InReset, WaveCall::InClose}));
    ExpectClosed();
    in->Close();
    // Still the two calls of the first Close.
    EXPECT_EQ(driver.Calls().size(), 2u);
}

TEST_F(CaptureTest, SizesCanChangeOnlyWhileClosed) {
    in->Open(Format(Tverbinding::GSM610));
    // Writes to an open component are dropped without raising, so the getters keep the defaults of
    // 8192 and 4.
    in->SetBufferSize(200);
    in->SetNumBuffers(8);
    in->SetPropertyValue("BufferSize", 300); // the stored-value path goes through the same writer
    EXPECT_EQ(in->BufferSize(), 8192u);
    EXPECT_EQ(in->NumBuffers(), 4);

    in->Close();
    EXPECT_EQ(in->BufferSize(), 8192u) << "a dropped write is not remembered";
    in->SetBufferSize(200);
    in->SetNumBuffers(8);
    driver.ClearCalls();
    in->Open(Format(Tverbinding::GSM610));
    EXPECT_EQ(driver.Count(WaveCall::InAddBuffer), 8);
    for (auto* h : in->Buffers())
        EXPECT_EQ(h->dwBufferLength, 200u);
}

TEST_F(CaptureTest, HandlerGetsTheRecordedBytesAndTheBufferGoesBackCleared) {
    struct Case {
        std::uint32_t recorded; // what the device fills
        std::uint32_t size;     // what the handler sees
    };
    // Covers a full buffer, partly filled ones, an empty one and a device that claims 150 bytes
    // for a 100-byte buffer. The size must be held to the buffer's length, or the handler would
    // read past its end. An empty buffer still raises the event, with size 0 and a null pointer.
    for (const Case c : {Case{100, 100}, Case{37, 37}, Case{1, 1}, Case{0, 0}, Case{150, 100}}) {
        SCOPED_TRACE(c.recorded);
        deliveries.clear();
        in->SetBufferSize(100);
        Record();
        in->Open(Format(Tverbinding::PCM8));
        // Taken before the fill, because the filled buffer leaves the front of the queue and is
        // expected again at its back.
        WAVEHDR* head = driver.CaptureQueue().front();
        driver.ClearCalls();

        ASSERT_TRUE(driver.FillCaptureCount(c.recorded));
        DeliverNotices();
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].sender, in.get());
        EXPECT_EQ(deliveries[0].bytes, Pattern(c.size));
        if (c.size == 0) {
            EXPECT_EQ(deliveries[0].data, nullptr);
        }

        using C = WaveCall;
        // The header is unprepared and prepared anew before it is queued again.
        EXPECT_EQ(driver.Sequence(),
                  (std::vector<C>{C::InUnprepareHeader, C::InPrepareHeader, C::InAddBuffer}));
        EXPECT_EQ(driver.CaptureQueue().back(), head) << "the same buffer circulates";
        EXPECT_EQ(head->dwBytesRecorded, 0u);
        EXPECT_EQ(head->dwBufferLength, 100u);
        // The whole buffer is zeroed, not only the recorded part, so nothing of the last recording
        // is left when the next one is shorter.
        EXPECT_TRUE(std::all_of(head->lpData, head->lpData + 100, [](char b) { return b == 0; }));
        in->Close();
    }
}

TEST_F(CaptureTest, WithoutHandlerBuffersKeepCirculating) {
    in->Open(Format(Tverbinding::GSM610));
    const auto buffers = in->Buffers();
    // Twelve fills take four buffers round exactly three times, so the queue must be back in its
    // first order.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(driver.FillCaptureCount(50));
        DeliverNotices();
    }
    EXPECT_EQ(driver.CaptureQueue(), buffers) << "round and round, in the same order";
    EXPECT_EQ(in->Buffers(), buffers) << "nothing allocated per buffer";
    // Four from opening and one for each buffer returned.
    EXPECT_EQ(driver.Count(WaveCall::InAddBuffer), 4 + 12);
}

TEST_F(CaptureTest, HandlerSeesItsOwnCopyEvenWhenAnotherBufferArrivesMeanwhile) {
    in->SetBufferSize(64);
    bool nested = false;
    Bytes outerSeenAfterNested;
    in->OnBufferFull = TBufferFullEvent([&](TObject*, const void* data, int size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        deliveries.push_back({nullptr, data, Bytes(p, p + size)});
        // Checks the pointer against the address range of every device buffer, not just the one
        // that was filled.
        for (auto* h : in->Buffers()) {
            const auto* block = reinterpret_cast<const std::uint8_t*>(h->lpData);
            EXPECT_FALSE(p >= block && p < block + h->dwBufferLength)
                << "the handler must get a copy, not the device's buffer";
        }
        // Only the first event nests; without the flag each delivery would fill and wait for
        // another.
        if (!nested) {
            nested = true;
            // The handler waits and the thread delivers the next filled buffer meanwhile.
            driver.FillCapture(Bytes(64, 0x77));
            EXPECT_TRUE(SpinUntil([&] { return deliveries.size() == 2; }));
            // Reads through the outer pointer after the inner event has finished. A copy shared
            // between the events would now hold 0x77 instead of 0x11.
            outerSeenAfterNested.assign(p, p + size);
        }
    });
    in->Open(Format(Tverbinding::PCM8));
    driver.FillCapture(Bytes(64, 0x11));
    DeliverNotices();

    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].bytes, Bytes(64, 0x11));
    EXPECT_EQ(deliveries[1].bytes, Bytes(64, 0x77));
    EXPECT_EQ(outerSeenAfterNested, Bytes(64, 0x11));
    // Both buffers found their way back to the device, although their events overlapped.
    EXPECT_EQ(driver.CaptureQueue().size(), 4u);
}

TEST_F(CaptureTest, NoticesAfterCloseAreIgnored) {
    Record();
    in->Open(Format(Tverbinding::GSM610));
    ASSERT_TRUE(driver.FillCaptureCount(10)); // one filled buffer still on its way, too
    in->Close();
    driver.ClearCalls();
    DeliverNotices(); // five notices: the filled buffer and four from the reset
    EXPECT_TRUE(deliveries.empty());
    // The notices name buffers the component has already given up, so it must not hand any of them
    // to the driver again.
    EXPECT_TRUE(driver.Calls().empty());
    ExpectClosed();
}

TEST_F(CaptureTest, StaleNoticesAfterReopenAreIgnored) {
    Record();
    in->Open(Format(Tverbinding::GSM610));
    in->Close(); // four notices on their way
    // The component is active again when the old notices arrive, so checking that it is open is
    // not enough: a notice has to belong to the current opening.
    in->Open(Format(Tverbinding::GSM610));
    const auto buffers = in->Buffers();
    driver.ClearCalls();

    DeliverNotices();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(driver.Calls().empty()) << "no buffer of the new opening may be touched";
    EXPECT_EQ(driver.CaptureQueue(), buffers);

    // A notice of the new opening must still get through, or ignoring everything after a reopen
    // would pass too.
    ASSERT_TRUE(driver.FillCaptureCount(5));
    DeliverNotices();
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(driver.CaptureQueue().size(), 4u);
}

// One failing step of opening. The skip is the number of calls of that kind that succeed first:
// with 2, the third buffer's prepare fails while two buffers are already queued.
struct OpenFailure {
    WaveCall call;
    int skip;
    MMRESULT code;
    const char* message;
};

TEST_F(CaptureTest, FailedOpenRaisesAndLeavesNothingBehind) {
    const OpenFailure cases[] = {
        {WaveCall::InOpen, 0, 4, "WaveIn-Open The specified resource is already in use."},
        {WaveCall::InOpen, 0, -1, "WaveIn-Open raised an unknown error (code #-1)"},
        {WaveCall::InPrepareHeader, 0, 11,
         "WaveIn-PrepareHeader At least one parameter is invalid."},
        {WaveCall::InPrepareHeader, 2, 7,
         "WaveIn-PrepareHeader The system is unable to allocate resources."},
        {WaveCall::InAddBuffer, 0, 6,
         "WaveIn-AddBuffer A suitable driver is not available to provide valid format selections."},
        {WaveCall::InAddBuffer, 3, 33, "WaveIn-AddBuffer raised an unknown error (code #33)"},
        {WaveCall::InStart, 0, 5, "WaveIn-Start The specified handle is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Record();
        driver.Fail(c.call, c.code, 1, c.skip);
        try {
            in->Open(Format(Tverbinding::GSM610));
            ADD_FAILURE() << "Open did not raise";
        } catch (const EACMIn& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        // Whatever step failed, the buffers prepared so far are released and the device is closed
        // before the error reaches the caller.
        ExpectClosed();
        DeliverNotices(); // the buffers queued before the failure come back
        EXPECT_TRUE(deliveries.empty());

        // Nothing is left half open: the next Open starts afresh.
        driver.ClearCalls();
        in->Open(Format(Tverbinding::GSM610));
        EXPECT_TRUE(in->Active());
        EXPECT_EQ(driver.CaptureQueue().size(), 4u);
        EXPECT_EQ(driver.OpenCaptureDevices(), 1);
        in->Close();
        DeliverNotices();
    }
}

// A driver call that fails while a filled buffer is being handled. No caller is waiting at that
// point, so the error ends in a message box and not in an exception the test could catch.
struct RecordingFailure {
    WaveCall call;
    MMRESULT code;
    const char* message;
};

TEST_F(CaptureTest, FailedCallWhileRecordingClosesAndReachesTheErrorBox) {
    const RecordingFailure cases[] = {
        {WaveCall::InUnprepareHeader, 33,
         "WaveIn-UnprepareHeader raised an unknown error (code #33)"},
        {WaveCall::InPrepareHeader, 10, "WaveIn-PrepareHeader At least one flag is invalid."},
        {WaveCall::InAddBuffer, 35,
         "WaveInAddBuffer The specified device does not support asynchronous operation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The boxes and deliveries pile up across the cases, so both start empty for each one.
        test::Dialogs().shown.clear();
        deliveries.clear();
        Record();
        in->Open(Format(Tverbinding::GSM610));
        driver.Fail(c.call, c.code);
        ASSERT_TRUE(driver.FillCaptureCount(20));
        DeliverNotices();

        EXPECT_EQ(deliveries.size(), 1u) << "the handler ran before the failing call";
        EXPECT_EQ(ErrorBoxes(), std::vector<AnsiString>{c.message});
        ExpectClosed();
        // The failure has closed the component already, so an explicit Close has nothing left to
        // do.
        driver.ClearCalls();
        in->Close();
        EXPECT_TRUE(driver.Calls().empty());
    }
}

TEST_F(CaptureTest, RaisingHandlerTakesOneBufferOutOfCirculation) {
    // The exception leaves the event before the buffer is unprepared and queued again, so that
    // buffer stays out. Recording goes on with the others until the fourth failure leaves the
    // queue empty.
    in->OnBufferFull =
        TBufferFullEvent([](TObject*, const void*, int) { throw Exception("the handler failed"); });
    in->Open(Format(Tverbinding::GSM610));
    const auto buffers = in->Buffers();
    for (std::size_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(driver.FillCaptureCount(8));
        DeliverNotices();
        EXPECT_EQ(ErrorBoxes().size(), i);
        EXPECT_TRUE(in->Active());
        // 3, 2, 1 and then 0 buffers are left with the device.
        EXPECT_EQ(driver.CaptureQueue().size(), 4 - i);
        EXPECT_EQ(in->Buffers(), buffers) << "the buffer stays owned";
    }
    EXPECT_EQ(ErrorBoxes().back(), "the handler failed");
    EXPECT_FALSE(driver.FillCaptureCount(8)) << "nothing left for the device to fill";
    EXPECT_EQ(driver.Count(WaveCall::InUnprepareHeader), 0);

    // Closing must also release the four buffers that are no longer queued.
    in->Close();
    ExpectClosed();
}

TEST_F(CaptureTest, ClosedWhileTheHandlerRunsLeavesTheBufferAlone) {
    // The ways the opening can end under a running handler: by its own call, by an event handled
    // while it waits, or by a close followed at once by a new opening.
    enum class How { Directly, ByNestedMessage, ClosedAndReopened };
    for (How how : {How::Directly, How::ByNestedMessage, How::ClosedAndReopened}) {
        SCOPED_TRACE(static_cast<int>(how));
        deliveries.clear();
        Record([&] {
            // Only the first event acts, so a further delivery could not close or reopen a second
            // time.
            if (deliveries.size() > 1) return;
            switch (how) {
            case How::Directly:
                in->Close();
                break;
            case How::ByNestedMessage: // as when the handler waits for a name lookup
                // The timer fires inside the SpinUntil below, so the close happens in a nested
                // event loop while the handler is still on the stack.
                QTimer::singleShot(0, [&] { in->Close(); });
                EXPECT_TRUE(SpinUntil([&] { return !in->Active(); }));
                break;
            case How::ClosedAndReopened:
                // The hardest of the three: on return the component is active again, but the
                // buffer of this event belongs to the old opening and must not be queued in the
                // new one.
                in->Close();
                in->Open(Format(Tverbinding::GSM610));
                break;
            }
            // Drops the calls made by closing and reopening, so whatever the driver records from
            // here on was made after the handler returned.
            driver.ClearCalls();
        });
        in->Open(Format(Tverbinding::GSM610));
        ASSERT_TRUE(driver.FillCaptureCount(30));
        DeliverNotices();

        EXPECT_EQ(deliveries.size(), 1u);
        EXPECT_TRUE(driver.Calls().empty()) << "nothing may follow the event";
        if (how == How::ClosedAndReopened) {
            EXPECT_TRUE(in->Active());
            EXPECT_EQ(driver.CaptureQueue(), in->Buffers());
            EXPECT_EQ(in->Buffers().size(), 4u);
            in->Close();
        }
        ExpectClosed();
        // Uses up the notices from closing, so they do not arrive in the next round.
        DeliverNotices();
    }
}

TEST_F(CaptureTest, DestroyedWhileRecordingClosesTheDevice) {
    Record();
    in->Open(Format(Tverbinding::GSM610));
    // Leaves the notice of a filled buffer on its way when the component is destroyed.
    driver.FillCaptureCount(3);
    driver.ClearCalls();
    in.reset();
    EXPECT_EQ(driver.Sequence(), (std::vector<WaveCall>{WaveCall::InReset, WaveCall::InClose}));
    EXPECT_EQ(driver.OpenCaptureDevices(), 0);
    DeliverNotices(); // the notices die with the component
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(CaptureTest, SizesAreStoredAndLoaded) {
    // Both sizes are written even at their default values.
    EXPECT_EQ(StoreProperties(*in), "BufferSize = 8192\nNumBuffers = 4\n");
    LoadProperties(*in, "BufferSize = 81\nNumBuffers = 6\n");
    EXPECT_EQ(in->BufferSize(), 81u);
    EXPECT_EQ(in->NumBuffers(), 6);
}

} // namespace
} // namespace vorela
