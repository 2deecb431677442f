// SPDX-License-Identifier: GPL-3.0-or-later
// TNMUDP: one UDP endpoint on the UI thread.
//
// Writing LocalPort closes the socket, creates a new one and binds it to that port (its low 16
// bits; 0 picks a free one) on all IPv4 addresses; a failed bind raises nothing (BoundPort()
// reads 0; BindError() says why). From then on every arriving datagram fires OnDataReceived
// once, in the order of arrival, through the application's guard, with its size, or -1 when it
// is larger than MaxDatagram (the datagram is consumed either way, and its data reads as
// empty); the handler reads the bytes with ReadIntoStream / ReadIntoBuffer. An owner that wants
// the bytes and the numeric source at once takes them from the lean hook OnDatagram (below)
// instead. Delivery goes on inside nested event loops (a modal box, a name lookup): a handler
// that waits sees further datagrams delivered meanwhile, this endpoint's own included.
//
// Sends go to RemoteHost:RemotePort (the low 16 bits of the port). A dotted IPv4 address is used
// as it is; any other text is looked up as a host name while the event loop keeps running, so
// any handler of the program may run inside SendFromStream / SendFromBuffer. An empty or blank
// host, or one that resolves to 0.0.0.0, fails with "Null Remote Address"; a failed lookup, or
// one that finds no IPv4 address, with "Host Lookup Canceled". After the destination is
// resolved the status "Sending Data" goes to OnStatus when ReportLevel is 2 or more, then the
// datagram is sent and OnDataSend fires. What becomes of the datagram on the network is not
// reported. The endpoint may be destroyed while one of its lookups is pending (by a handler
// that runs meanwhile); that send then fails with "Host Lookup Canceled" without touching it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/component.h"
#include "platform/event.h"
#include "platform/stream.h"

namespace vorela {

class TNMUDP;

// A network of the test's own, for tests and fuzzing that must not touch a real socket. While
// one is installed, endpoints open no socket, a send goes to Sent() instead of the wire (after
// the same checks and events as a real one; a host name fails to resolve), and datagrams arrive
// only through TNMUDP::Deliver.
class OfflineNetwork {
public:
    virtual ~OfflineNetwork() = default;
    // `address` and `port` as the send resolved them (host byte order; the low 16 bits).
    virtual void Sent(TNMUDP& from, std::uint32_t address, int port,
                      const std::vector<std::uint8_t>& bytes) = 0;
};
// Installs it (not owned): endpoints opened from now on open no socket, and every send goes to
// it; nullptr goes back to the real network.
void InstallOfflineNetwork(OfflineNetwork* network);

// Sender, NumberBytes, FromIP, Port.
using TOnReceive = TEvent<TComponent*, int, const AnsiString&, int>;
// Sender, status text.
using TOnStatus = TEvent<TComponent*, const AnsiString&>;

// One received datagram as the endpoint took it in, for OnDatagram. Valid only during the call.
struct TDatagram {
    std::span<const std::uint8_t> bytes; // empty when numberBytes is -1
    int numberBytes = 0;                 // as OnDataReceived reports it: the size, or -1
    std::uint32_t fromAddress = 0;       // host byte order
    int fromPort = 0;
};

// What an endpoint's socket takes in, for an owner that turns most datagrams away anyway: every
// datagram from `anySizeFrom` (when set), and from anyone else those of minSize to maxSize
// bytes. The system drops the rest before the endpoint is woken for them: a stranger's flood of
// other sizes costs the program nothing.
struct TAcceptRule {
    std::optional<std::uint32_t> anySizeFrom; // host byte order
    int minSize = 0;
    int maxSize = 0;
    bool operator==(const TAcceptRule&) const = default;
};

class TNMUDP : public TComponent {
public:
    // The largest datagram the endpoint reads or sends.
    static constexpr int MaxDatagram = 2048;

    explicit TNMUDP(TComponent* owner);
    ~TNMUDP() override;

    int LocalPort() const { return localPort_; }
    void SetLocalPort(int port);
    // The port the socket is actually bound to; for tests and reports. 0 when the bind failed
    // (until a send makes the system pick a port to send from).
    int BoundPort() const;
    // Why the last LocalPort written could not be bound: the system's error number (EADDRINUSE
    // when another socket holds the port), or 0 when it was bound or no socket is opened (an
    // offline network). The endpoint stays usable for sending either way.
    int BindError() const;

    AnsiString RemoteHost() const { return remoteHost_; }
    void SetRemoteHost(const AnsiString& host);
    int RemotePort() const { return remotePort_; }
    void SetRemotePort(int port) { remotePort_ = port; }
    int ReportLevel() const { return reportLevel_; }
    void SetReportLevel(int level) { reportLevel_ = level; }

    // Sends the whole content of the stream as one datagram. Raises Exception when the
    // destination cannot be resolved, and (before resolving, sending nothing) when the stream is
    // empty ("Nothing to send") or larger than MaxDatagram ("Datagram too large to send (N
    // bytes)"). The bytes are taken when the call starts.
    void SendFromStream(TMemoryStream& stream);
    // Sends the first `length` bytes of `buffer` as one datagram; raises as SendFromStream (a
    // `length` of 0 or less is "Nothing to send").
    void SendFromBuffer(const void* buffer, int length);

    // The datagram being delivered to the running OnDataReceived handler. It is valid until the
    // handler returns or nests the loop: read it first thing. Outside a delivery there is none
    // (nothing is read).
    //
    // Written into the (empty) stream, which is then rewound.
    void ReadIntoStream(TMemoryStream& stream);
    // Up to `capacity` bytes copied; `length` receives the count.
    void ReadIntoBuffer(void* buffer, int capacity, int& length);

    // Datagrams outside the rule are dropped unread (by the system; by Deliver when offline): no
    // notice, no OnDataReceived, no OnDatagram. Nothing (the default) takes in everything. Kept
    // across a new LocalPort; datagrams already waiting when it changes are still delivered.
    void SetAcceptRule(std::optional<TAcceptRule> rule);
    const std::optional<TAcceptRule>& AcceptRule() const { return acceptRule_; }

    // The IPv4 address (host byte order) that RemoteHost last resolved to when a send resolved
    // it, if any; forgotten when RemoteHost changes, kept when a later lookup fails.
    std::optional<std::uint32_t> ResolvedRemoteAddress() const;

    // Hands the endpoint one datagram as if it had arrived from `fromAddress` (host byte
    // order) and `fromPort`: OnDataReceived and OnDatagram fire as for a real one, with -1 for a
    // datagram larger than MaxDatagram. For an offline network; works on a real endpoint too.
    void Deliver(const void* data, std::size_t size, std::uint32_t fromAddress, int fromPort);

    TOnReceive OnDataReceived;
    TOnStatus OnStatus;
    TNotifyEvent OnDataSend;

    // Lean hooks beside the published events, for an owner that works in bytes and numbers (the
    // telephone's voice port); they are not stored with the component.
    //
    // OnDatagram: every datagram, with its bytes and its numeric source, right after
    // OnDataReceived (when that is assigned) and through the same guard; no text is made for it
    // and nothing needs to be read back. A handler that nests the loop sees later datagrams
    // meanwhile, as OnDataReceived does.
    std::function<void(const TDatagram&)> OnDatagram;
    // OnRemoteAddress: the address RemoteHost stands for, whenever that may have changed. A new
    // RemoteHost text gives the address it spells when it is dotted, or nothing for a host name;
    // a send that resolves RemoteHost to an address ResolvedRemoteAddress did not yet hold gives
    // that address, before "Sending Data" is reported. Its last value is thus always where the
    // next datagram goes, as far as the endpoint knows without a lookup. It runs inside
    // SetRemoteHost and inside a send: it takes note and does no more.
    std::function<void(std::optional<std::uint32_t>)> OnRemoteAddress;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int localPort_ = 0;
    AnsiString remoteHost_;
    int remotePort_ = 0;
    int reportLevel_ = 1;
    std::optional<TAcceptRule> acceptRule_;
};

// Dotted-decimal text of an IPv4 address given in host byte order.
AnsiString DottedAddress(std::uint32_t address);
// The address of a dotted-decimal text, or nothing when the text is not one: exactly four
// decimal numbers of one to three digits, each 0..255, joined by dots, nothing around them.
std::optional<std::uint32_t> ParseDottedAddress(const AnsiString& text);

} // namespace vorela
