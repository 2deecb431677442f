// TNMUDP: one UDP endpoint on the UI thread.
//
// Writing LocalPort closes the socket, creates a new one and binds it to that port on all
// IPv4 addresses (a failed bind is not reported). From then on every arriving datagram fires
// OnDataReceived once, with its size, or -1 when it is larger than MaxDatagram (the datagram is
// consumed either way); the handler reads the bytes with ReadIntoStream / ReadIntoBuffer.
// Delivery goes on inside nested event loops (a modal box, a name lookup): a handler that waits
// sees further datagrams delivered meanwhile.
//
// Sends go to RemoteHost:RemotePort (the low 16 bits of the port). A dotted IPv4 address is used
// as it is; any other text is looked up as a host name while the event loop keeps running. An
// empty or blank host, or one that resolves to 0.0.0.0, fails with "Null Remote Address"; a
// failed lookup with "Host Lookup Canceled". Before each send the status "Sending Data" goes to
// OnStatus when ReportLevel is 2 or more; after it OnDataSend fires.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/component.h"
#include "platform/event.h"
#include "platform/stream.h"

namespace vorela {

// Sender, NumberBytes, FromIP, Port.
using TOnReceive = TEvent<TComponent*, int, const AnsiString&, int>;
// Sender, status text.
using TOnStatus = TEvent<TComponent*, const AnsiString&>;

class TNMUDP : public TComponent {
public:
    // The largest datagram the endpoint reads or sends.
    static constexpr int MaxDatagram = 2048;

    explicit TNMUDP(TComponent* owner);
    ~TNMUDP() override;

    int LocalPort() const { return localPort_; }
    void SetLocalPort(int port);
    // The port the socket is actually bound to (0 when the bind failed); for tests and reports.
    int BoundPort() const;

    AnsiString RemoteHost() const { return remoteHost_; }
    void SetRemoteHost(const AnsiString& host);
    int RemotePort() const { return remotePort_; }
    void SetRemotePort(int port) { remotePort_ = port; }
    int ReportLevel() const { return reportLevel_; }
    void SetReportLevel(int level) { reportLevel_ = level; }

    // Sends the whole content of the stream as one datagram. Raises Exception when the
    // destination cannot be resolved, when the stream is empty or larger than MaxDatagram.
    void SendFromStream(TMemoryStream& stream);
    // Sends the first `length` bytes of `buffer` as one datagram; raises as SendFromStream.
    void SendFromBuffer(const void* buffer, int length);

    // The datagram being delivered: written into the (empty) stream, which is then rewound.
    void ReadIntoStream(TMemoryStream& stream);
    // The datagram being delivered: up to `capacity` bytes copied; `length` receives the count.
    void ReadIntoBuffer(void* buffer, int capacity, int& length);

    // The IPv4 address (host byte order) that RemoteHost last resolved to, if any. The
    // telephone uses it to recognise its peer.
    std::optional<std::uint32_t> ResolvedRemoteAddress() const;

    TOnReceive OnDataReceived;
    TOnStatus OnStatus;
    TNotifyEvent OnDataSend;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int localPort_ = 0;
    AnsiString remoteHost_;
    int remotePort_ = 0;
    int reportLevel_ = 1;
};

// Dotted-decimal text of an IPv4 address given in host byte order.
AnsiString DottedAddress(std::uint32_t address);
// The address of a dotted-decimal text, or nothing when the text is not one.
std::optional<std::uint32_t> ParseDottedAddress(const AnsiString& text);

} // namespace vorela
