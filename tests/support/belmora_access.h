// Test access to the telephone's private state and owned parts.
#pragma once

#include "telephone/belmora.h"

namespace vorela {

class TBelmoraTestAccess {
public:
    static bool& AudioActive(TBelmora& b) { return b.AudioActive; }
    static std::int32_t WaitTimeMs(TBelmora& b) { return b.WaitTimeMs; }
    static TTimer& NoResponseTimer(TBelmora& b) { return *b.NoResponseTimer; }
    static TNMUDP& VoiceUdp(TBelmora& b) { return *b.VoiceUdp; }
    static TNMUDP& PingUdp(TBelmora& b) { return *b.PingUdp; }
    static AnsiString& CallerIP(TBelmora& b) { return b.CallerIP; }
    static std::int32_t& CallerPort(TBelmora& b) { return b.CallerPort; }
    static std::uint8_t& CallerConnection(TBelmora& b) { return b.CallerConnection; }
    static bool& CallerUserCodec(TBelmora& b) { return b.CallerUserCodec; }
    static std::int32_t SyncDropLimit(TBelmora& b) { return b.SyncDropLimit; }
    static std::int32_t PacketsPerSecond(TBelmora& b) { return b.PacketsPerSecond; }
    static std::int32_t ControlPacketSize(TBelmora& b) { return b.ControlPacketSize; }
};

} // namespace vorela
