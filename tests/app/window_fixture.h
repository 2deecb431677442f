// SPDX-License-Identifier: GPL-3.0-or-later
// A main window whose telephone sits on loopback ports of the test's own and talks to a Peer,
// over the scripted wave driver (a call's voice path opens devices that make no sound).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

#include "app/main.h"
#include "doubles/scripted_wave_driver.h"
#include "support/belmora_access.h"
#include "support/spin.h"
#include "support/udppeer.h"
#include "telephone/controltext.h"

namespace vorela::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        wave::InstallWaveDriver(&driver);
        Dialogs().shown.clear();
        Dialogs().onShow = nullptr;
        window = std::make_unique<TVorela>();
        TBelmora& phone = Phone();
        phone.SetLocal_Port(0);
        phone.SetLocal_Ping_Port(0);
        phone.SetRemote_Port(peer.Port());
        // This host's name need not resolve here; the invitation carries what it is given.
        phone.Local_IP = "127.0.0.1";
        window->show();
    }
    void TearDown() override {
        Dialogs().onShow = nullptr;
        window.reset();
        QCoreApplication::sendPostedEvents();
        wave::InstallWaveDriver(nullptr);
        Dialogs().shown.clear();
    }

    TBelmora& Phone() { return *window->Belmora1; }
    bool AudioActive() { return TBelmoraTestAccess::AudioActive(Phone()); }
    int VoicePort() { return TBelmoraTestAccess::VoiceUdp(Phone()).BoundPort(); }

    static void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // An invitation from the peer, as another telephone sends it: its address, its own port
    // (where the answer goes), a connection kind and no hand-picked codec.
    void SendInvitation() {
        const auto bytes = BuildControlDatagram(
            BuildInvitation("127.0.0.1", peer.Port(), Tverbinding::GSM610, false));
        peer.socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<qint64>(bytes.size()), QHostAddress::LocalHost,
                                  static_cast<quint16>(VoicePort()));
    }

    // The control text of a datagram the peer received, up to its zero fill.
    static std::string TextOf(const QByteArray& datagram) {
        return std::string(datagram.constData(), qstrnlen(datagram.constData(), datagram.size()));
    }

    wave::ScriptedWaveDriver driver;
    UdpPeer peer;
    std::unique_ptr<TVorela> window;
};

} // namespace vorela::test
