// SPDX-License-Identifier: GPL-3.0-or-later
// Test access to the telephone's private state and owned parts.
#pragma once

#include "telephone/belmora.h"
#include "telephone/controltext.h"

namespace vorela {

// Forwards to private members of the telephone through static functions, so a test can read,
// change or trigger them without an instance of this class. Functions that return a reference give
// the live member, and a write through it changes the telephone; those that return a number by
// value hand out a copy.
class TBelmoraTestAccess {
public:
    static bool& AudioActive(TBelmora& b) { return b.AudioActive; }
    static std::int32_t WaitTimeMs(TBelmora& b) { return b.WaitTimeMs; }
    // This and the four accessors below for owned parts dereference a pointer in the telephone, so
    // the part must exist when they are called.
    static TTimer& NoResponseTimer(TBelmora& b) { return *b.NoResponseTimer; }
    static TNMUDP& VoiceUdp(TBelmora& b) { return *b.VoiceUdp; }
    static TNMUDP& PingUdp(TBelmora& b) { return *b.PingUdp; }
    static TACMIn& Recorder(TBelmora& b) { return *b.Recorder; }
    static TACMOut& Player(TBelmora& b) { return *b.Player; }
    static std::int32_t StoredVolume(TBelmora& b) { return b.StoredVolume; }
    static void SwitchAudio(TBelmora& b, bool on) { b.SwitchAudio(on); }
    // Passes a null first argument, so the handler runs here without a sender.
    static void RecorderBufferFull(TBelmora& b, const void* data, int size) {
        b.RecorderBufferFull(nullptr, data, size);
    }
    static void ReceiveAudio(TBelmora& b, const void* data, int size) {
        b.ReceiveAudio(data, size);
    }
    static AnsiString& CallerIP(TBelmora& b) { return b.CallerIP; }
    static std::int32_t& CallerPort(TBelmora& b) { return b.CallerPort; }
    static std::uint8_t& CallerConnection(TBelmora& b) { return b.CallerConnection; }
    static bool& CallerUserCodec(TBelmora& b) { return b.CallerUserCodec; }
    static std::int32_t SyncDropLimit(TBelmora& b) { return b.SyncDropLimit; }
    static std::int32_t PacketsPerSecond(TBelmora& b) { return b.PacketsPerSecond; }
    // A constant of the control datagrams; the telephone keeps no copy of its own.
    static std::int32_t ControlPacketSize(TBelmora&) { return vorela::ControlPacketSize; }
};

} // namespace vorela
