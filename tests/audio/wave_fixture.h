// SPDX-License-Identifier: GPL-3.0-or-later
// What the audio tests share: the scripted wave driver installed for the test's length, and a
// way to deliver the device notices posted so far.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "audio/codecprofiles.h"
#include "doubles/scripted_wave_driver.h"
#include "platform/application.h"
#include "support/spin.h"

namespace vorela::test {

class WaveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        Dialogs().shown.clear();
        Dialogs().onShow = nullptr;
    }
    // Components must go before the driver does: the fixture's TearDown releases them first.
    void TearDown() override {
        DestroyComponents();
        DeliverNotices();
        wave::InstallWaveDriver(nullptr);
    }
    virtual void DestroyComponents() {}

    // The scripted driver posts its notices from inside the calls; this hands every one of them
    // to its component, in order.
    static void DeliverNotices() { QCoreApplication::sendPostedEvents(); }

    // The error boxes shown so far (errors that escaped a device notice).
    static std::vector<AnsiString> ErrorBoxes() {
        std::vector<AnsiString> texts;
        for (const auto& box : Dialogs().shown) {
            EXPECT_EQ(box.kind, RecordingDialogs::Kind::Error);
            EXPECT_EQ(box.caption, Application::Instance().Title());
            texts.push_back(box.text);
        }
        return texts;
    }

    // A profile whose insignificant bytes are set too, to see that the whole block travels.
    static TCodecFormat Format(Tverbinding kind) {
        TCodecFormat format = *CodecProfile(kind);
        for (std::size_t i = 30; i < TCodecFormat::ExtraSize; ++i)
            format.extra[i] = static_cast<std::uint8_t>(i);
        return format;
    }

    wave::ScriptedWaveDriver driver;
};

} // namespace vorela::test
