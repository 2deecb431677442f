#include "platform/udp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/application.h"

namespace vorela {

namespace {

// Bursts of voice datagrams must not be dropped by the kernel while a handler or a box holds
// the UI thread for a moment; the kernel caps this at its own maximum.
constexpr int ReceiveBufferBytes = 1 << 20;

// One received datagram, kept on the stack of the delivery that hands it to the handler.
struct Datagram {
    std::array<std::uint8_t, TNMUDP::MaxDatagram> bytes;
    std::size_t size = 0; // 0 also for a failed receive, whose data reads as empty
};

sockaddr_in IPv4SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

OfflineNetwork* offline = nullptr;

} // namespace

void InstallOfflineNetwork(OfflineNetwork* network) {
    offline = network;
}

struct TNMUDP::Impl {
    explicit Impl(TNMUDP& owner) : self(owner) {}
    ~Impl();

    void Open(int port);
    void Close();
    void EnsureOpen();
    void DeliverOne();
    void Dispatch(const Datagram& datagram, int numberBytes, std::uint32_t fromAddress,
                  int fromPort);
    std::uint32_t Resolve();
    std::uint32_t LookUp(const AnsiString& host);
    void Send(std::vector<std::uint8_t> bytes);

    TNMUDP& self;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // The datagram whose OnDataReceived is running (the innermost one when deliveries nest).
    const Datagram* current = nullptr;
    std::optional<std::uint32_t> resolved;
    // The loops of lookups this endpoint is waiting for; they are told to stop when it goes.
    std::vector<QEventLoop*> lookups;
    // Expires with the endpoint: code that ran a handler or a nested loop checks it before it
    // touches the endpoint again, since the endpoint may have been destroyed meanwhile.
    std::shared_ptr<char> alive = std::make_shared<char>();
};

TNMUDP::Impl::~Impl() {
    for (QEventLoop* loop : lookups)
        loop->quit();
    Close();
}

void TNMUDP::Impl::Close() {
    // Deleting the notifier is safe also from inside its own activation (a handler that re-binds
    // or destroys the endpoint): Qt checks for that after the signal returns.
    notifier.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void TNMUDP::Impl::Open(int port) {
    Close();
    if (offline) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int size = ReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A port that is taken leaves the socket unbound; the endpoint does not
    // report it (BoundPort() reads 0). Sends then leave from an ephemeral port.
    sockaddr_in local = IPv4SocketAddress(INADDR_ANY, static_cast<std::uint16_t>(port));
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { DeliverOne(); });
}

void TNMUDP::Impl::EnsureOpen() {
    if (fd < 0) Open(self.localPort_);
}

// One datagram per notice: the notifier is level-triggered, so the next datagram brings the
// next notice, also inside a nested loop that a handler runs (a box, a lookup).
void TNMUDP::Impl::DeliverOne() {
    Datagram datagram;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes the kernel tell the real size of a datagram larger than our buffer; the
    // datagram is consumed either way.
    ssize_t n = ::recvfrom(fd, datagram.bytes.data(), datagram.bytes.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return; // nothing there (EAGAIN), or a stale socket error: no datagram
    int numberBytes = -1;
    if (n <= MaxDatagram) {
        numberBytes = static_cast<int>(n);
        datagram.size = static_cast<std::size_t>(n);
    }
    Dispatch(datagram, numberBytes, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
}

void TNMUDP::Impl::Dispatch(const Datagram& datagram, int numberBytes, std::uint32_t fromAddress,
                            int fromPort) {
    const std::weak_ptr<char> token = alive;
    const Datagram* outer = std::exchange(current, &datagram);
    if (self.OnDataReceived) {
        const AnsiString fromIP = DottedAddress(fromAddress);
        const TOnReceive handler = self.OnDataReceived; // the handler may reassign the event
        TNMUDP* sender = &self;
        Application::Instance().Guard([&] { handler(sender, numberBytes, fromIP, fromPort); });
        if (token.expired()) return; // the handler destroyed the endpoint
    }
    if (self.OnDatagram) {
        const auto hook = self.OnDatagram; // the hook may reassign itself
        const TDatagram d{
            {datagram.bytes.data(), datagram.size}, numberBytes, fromAddress, fromPort};
        Application::Instance().Guard([&] { hook(d); });
        if (token.expired()) return;
    }
    current = outer;
}

std::uint32_t TNMUDP::Impl::Resolve() {
    const AnsiString host = self.remoteHost_;
    if (TrimControl(host).empty()) throw Exception("Null Remote Address");
    std::uint32_t address = 0;
    if (auto dotted = ParseDottedAddress(host))
        address = *dotted;
    else if (offline)
        throw Exception("Host Lookup Canceled");
    else
        address = LookUp(host); // the endpoint is alive when this returns
    if (address == 0) throw Exception("Null Remote Address");

    // A handler run during the lookup may have pointed the endpoint elsewhere; the answer then
    // still serves this send, but it is not what the new host resolves to.
    if (self.remoteHost_ == host && resolved != address) {
        resolved = address;
        if (self.OnRemoteAddress) {
            const auto hook = self.OnRemoteAddress;
            hook(address);
        }
    }
    return address;
}

std::uint32_t TNMUDP::Impl::LookUp(const AnsiString& host) {
    QEventLoop loop;
    std::optional<QHostInfo> answer;
    // Declared after the loop and the answer, so the answer can never arrive once they are gone.
    QObject receiver;
    const int id = QHostInfo::lookupHost(QString::fromLatin1(host.data(), qsizetype(host.size())),
                                         &receiver, [&](const QHostInfo& info) {
                                             answer = info;
                                             loop.quit();
                                         });
    const std::weak_ptr<char> token = alive;
    lookups.push_back(&loop);
    // The whole program keeps running meanwhile: datagrams, timers, clicks, boxes. It also
    // returns when the application quits or the endpoint is destroyed.
    if (!answer) loop.exec();
    if (token.expired()) {
        QHostInfo::abortHostLookup(id);
        throw Exception("Host Lookup Canceled");
    }
    lookups.erase(std::find(lookups.begin(), lookups.end(), &loop));
    if (!answer) {
        QHostInfo::abortHostLookup(id);
        throw Exception("Host Lookup Canceled");
    }
    if (answer->error() == QHostInfo::NoError) {
        for (const QHostAddress& a : answer->addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) return a.toIPv4Address();
    }
    throw Exception("Host Lookup Canceled");
}

void TNMUDP::Impl::Send(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) throw Exception("Nothing to send");
    if (bytes.size() > static_cast<std::size_t>(MaxDatagram))
        throw Exception("Datagram too large to send (" + std::to_string(bytes.size()) + " bytes)");

    const std::weak_ptr<char> token = alive;
    const std::uint32_t address = Resolve();
    if (self.reportLevel_ >= 2 && self.OnStatus) {
        const TOnStatus status = self.OnStatus;
        status(&self, "Sending Data");
        if (token.expired())
            return; // a handler destroyed the endpoint: there is nothing to send from
    }
    if (offline) {
        offline->Sent(self, address, self.remotePort_ & 0xFFFF, bytes);
        if (token.expired()) return;
    } else {
        EnsureOpen();
    }
    if (fd >= 0) {
        sockaddr_in to = IPv4SocketAddress(address, static_cast<std::uint16_t>(self.remotePort_));
        // What becomes of the datagram is not reported (a full buffer, an ICMP error later).
        (void)::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (self.OnDataSend) {
        const TNotifyEvent sent = self.OnDataSend;
        sent(&self);
    }
}

TNMUDP::TNMUDP(TComponent* owner) : TComponent(owner), impl_(std::make_unique<Impl>(*this)) {}

TNMUDP::~TNMUDP() = default;

void TNMUDP::SetLocalPort(int port) {
    localPort_ = port;
    impl_->Open(port);
}

int TNMUDP::BoundPort() const {
    if (impl_->fd < 0) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

void TNMUDP::SetRemoteHost(const AnsiString& host) {
    if (host == remoteHost_) return;
    impl_->resolved.reset();
    remoteHost_ = host;
    if (OnRemoteAddress) {
        const auto hook = OnRemoteAddress;
        hook(ParseDottedAddress(host));
    }
}

void TNMUDP::SendFromStream(TMemoryStream& stream) {
    impl_->Send(stream.Bytes());
}

void TNMUDP::SendFromBuffer(const void* buffer, int length) {
    if (length <= 0) throw Exception("Nothing to send");
    // Copied first: a lookup runs the event loop, and the caller's buffer is only promised for
    // the duration of the call, not against what handlers do meanwhile.
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    impl_->Send(std::vector<std::uint8_t>(bytes, bytes + length));
}

void TNMUDP::ReadIntoStream(TMemoryStream& stream) {
    if (const Datagram* d = impl_->current) stream.Write(d->bytes.data(), d->size);
    stream.Rewind();
}

void TNMUDP::ReadIntoBuffer(void* buffer, int capacity, int& length) {
    length = 0;
    const Datagram* d = impl_->current;
    if (!d || capacity <= 0) return;
    length = static_cast<int>(std::min<std::size_t>(d->size, static_cast<std::size_t>(capacity)));
    if (length > 0) std::memcpy(buffer, d->bytes.data(), static_cast<std::size_t>(length));
}

std::optional<std::uint32_t> TNMUDP::ResolvedRemoteAddress() const {
    return impl_->resolved;
}

void TNMUDP::Deliver(const void* data, std::size_t size, std::uint32_t fromAddress, int fromPort) {
    Datagram datagram;
    int numberBytes = -1;
    if (size <= static_cast<std::size_t>(MaxDatagram)) {
        numberBytes = static_cast<int>(size);
        datagram.size = size;
        if (size) std::memcpy(datagram.bytes.data(), data, size);
    }
    impl_->Dispatch(datagram, numberBytes, fromAddress, fromPort & 0xFFFF);
}

AnsiString DottedAddress(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> ParseDottedAddress(const AnsiString& text) {
    std::uint32_t address = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        const char* digits = p;
        while (p != end && p - digits < 4 && *p >= '0' && *p <= '9')
            ++p;
        if (p == digits || p - digits > 3) return std::nullopt;
        unsigned value = 0;
        std::from_chars(digits, p, value);
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    if (p != end) return std::nullopt;
    return address;
}

} // namespace vorela
