// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <QTimer>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/application.h"

namespace vorela {

namespace {

// Bursts of voice datagrams must not be dropped by the kernel while a handler or a box holds
// the UI thread for a moment; the kernel caps this at its own maximum.
constexpr int ReceiveBufferBytes = 1 << 20;

// Datagrams read with one system call and handed out for one socket notice. Each notice costs
// a wake-up of the event loop and a poll; under a flood that, not the handler, is most of the
// cost of a datagram, so a batch divides it. Small enough that a burst of handlers (a few
// hundred microseconds) never holds up timers and clicks noticeably.
constexpr unsigned BatchSize = 32;

// One received datagram, kept where no later read overwrites it while its handler runs.
struct Datagram {
    std::array<std::uint8_t, TNMUDP::MaxDatagram> bytes;
    std::size_t size = 0; // 0 also for a failed receive, whose data reads as empty
};

// A datagram read ahead of its delivery, with what the handler is told about it.
struct Arrived {
    Datagram datagram;
    sockaddr_in from{};
    int numberBytes = 0;
};

sockaddr_in IPv4SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

OfflineNetwork* offline = nullptr;

bool Accepts(const TAcceptRule& rule, std::size_t size, std::uint32_t fromAddress) {
    if (rule.anySizeFrom && *rule.anySizeFrom == fromAddress) return true;
    return size >= static_cast<std::size_t>(std::max(rule.minSize, 0)) &&
           size <= static_cast<std::size_t>(std::max(rule.maxSize, 0));
}

// The rule as a socket filter, run by the system on every datagram before it is queued. When it
// runs, the packet starts at the UDP header (8 bytes, counted in its length), and the IP
// header's source address is reached through the network header's offset.
void AttachAcceptRule(int fd, const std::optional<TAcceptRule>& rule) {
    if (!rule) {
        int unused = 0;
        (void)::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
        return;
    }
    constexpr std::uint32_t UdpHeader = 8;
    constexpr std::uint32_t SourceAddress = static_cast<std::uint32_t>(SKF_NET_OFF) + 12;
    const auto lowest = static_cast<std::uint32_t>(std::max(rule->minSize, 0)) + UdpHeader;
    const auto highest = static_cast<std::uint32_t>(std::max(rule->maxSize, 0)) + UdpHeader;
    // Jump offsets count the instructions skipped; the last two return: keep it all, or drop.
    std::array<sock_filter, 7> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SourceAddress),
        // Without an address to take everything from, both ways go on to the size.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule->anySizeFrom.value_or(0),
                 static_cast<std::uint8_t>(rule->anySizeFrom ? 3 : 0), 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, lowest, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, highest, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

void InstallOfflineNetwork(OfflineNetwork* network) {
    offline = network;
}

struct TNMUDP::Impl {
    explicit Impl(TNMUDP& owner);
    ~Impl();

    void Open(int port);
    void Close();
    void EnsureOpen();
    void Pump();
    void ReadBatch();
    void Dispatch(const Datagram& datagram, int numberBytes, std::uint32_t fromAddress,
                  int fromPort);
    std::uint32_t Resolve();
    std::uint32_t LookUp(const AnsiString& host);
    void Send(std::vector<std::uint8_t> bytes);

    TNMUDP& self;
    int fd = -1;
    int bindError = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    // Read from the socket and not yet handed out, oldest first from `next`. Whatever waits here
    // is older than anything still in the socket, so it always goes out first.
    std::vector<std::unique_ptr<Arrived>> waiting;
    std::size_t next = 0;
    // Room for the next read. A datagram being handed out belongs to the delivery running its
    // handler until the handler returns, so a read inside a nested loop never overwrites it.
    // The last BatchSize are read into, the last one first; a slot handed out comes back to the
    // end, so under a flood that is read one datagram at a time the same slot is read into again.
    std::vector<std::unique_ptr<Arrived>> spare;
    // What the batch read is told, kept from one read to the next: only an entry whose slot has
    // changed is written again, and only the entries the system filled in are reset.
    std::array<mmsghdr, BatchSize> headers{};
    std::array<iovec, BatchSize> vectors{};
    std::array<const Arrived*, BatchSize> primed{}; // the slot each entry reads into
    // Armed while datagrams wait: a handler that runs a nested loop gets the rest of the batch
    // delivered inside it (the socket, already read, gives no notice for them).
    QTimer drainer;
    // Counts the runs of Pump, so a delivery can tell that a nested loop delivered meanwhile.
    std::uint64_t pumps = 0;
    // The datagram whose OnDataReceived is running (the innermost one when deliveries nest).
    const Datagram* current = nullptr;
    std::optional<std::uint32_t> resolved;
    // The loops of lookups this endpoint is waiting for; they are told to stop when it goes.
    std::vector<QEventLoop*> lookups;
    // Expires with the endpoint: code that ran a handler or a nested loop checks it before it
    // touches the endpoint again, since the endpoint may have been destroyed meanwhile.
    std::shared_ptr<char> alive = std::make_shared<char>();
};

TNMUDP::Impl::Impl(TNMUDP& owner) : self(owner) {
    drainer.setSingleShot(true);
    drainer.setInterval(0);
    QObject::connect(&drainer, &QTimer::timeout, [this] { Pump(); });
}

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
    bindError = 0;
    // What was read from the old socket goes with it, as if it had never been read.
    for (; next < waiting.size(); ++next)
        spare.push_back(std::move(waiting[next]));
    waiting.clear();
    next = 0;
    drainer.stop();
}

void TNMUDP::Impl::Open(int port) {
    Close();
    if (offline) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        bindError = errno;
        return;
    }
    int size = ReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A port that is taken leaves the socket unbound: nothing arrives, and sends leave from an
    // ephemeral port. Whoever set the port decides what that means (BindError()).
    sockaddr_in local = IPv4SocketAddress(INADDR_ANY, static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) bindError = errno;
    if (self.acceptRule_) AttachAcceptRule(fd, self.acceptRule_);
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { Pump(); });
}

void TNMUDP::Impl::EnsureOpen() {
    if (fd < 0) Open(self.localPort_);
}

// Hands out a batch per notice: what waits from an earlier read, or else what one read of the
// socket brings. The notifier is level-triggered, so what stays in the socket brings the next
// notice, also inside a nested loop that a handler runs (a box, a lookup); what waits here is
// delivered there by the drainer. A handler that nests the loop or destroys the endpoint ends
// the batch at once: the loop inside it has carried on where it stopped, in order.
void TNMUDP::Impl::Pump() {
    ++pumps;
    if (next == waiting.size()) ReadBatch();
    const std::weak_ptr<char> token = alive;
    while (next < waiting.size()) {
        std::unique_ptr<Arrived> arrived = std::move(waiting[next++]);
        if (next == waiting.size()) {
            waiting.clear();
            next = 0;
        } else if (!drainer.isActive()) {
            drainer.start();
        }
        const std::uint64_t before = pumps;
        Dispatch(arrived->datagram, arrived->numberBytes, ntohl(arrived->from.sin_addr.s_addr),
                 ntohs(arrived->from.sin_port));
        if (token.expired()) return; // the handler destroyed the endpoint
        spare.push_back(std::move(arrived));
        if (pumps != before) break; // a nested loop has delivered meanwhile
    }
    if (next == waiting.size()) drainer.stop();
}

void TNMUDP::Impl::ReadBatch() {
    if (fd < 0) return;
    while (spare.size() < BatchSize)
        spare.push_back(std::make_unique<Arrived>());
    const std::size_t last = spare.size() - 1;
    for (unsigned i = 0; i < BatchSize; ++i) {
        Arrived& slot = *spare[last - i];
        if (primed[i] == &slot) continue;
        primed[i] = &slot;
        vectors[i] = {slot.datagram.bytes.data(), slot.datagram.bytes.size()};
        msghdr& header = headers[i].msg_hdr;
        header.msg_name = &slot.from;
        header.msg_namelen = sizeof slot.from;
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
    }
    // MSG_TRUNC makes the kernel tell the real size of a datagram larger than our buffer; the
    // datagram is consumed either way.
    const int count = ::recvmmsg(fd, headers.data(), BatchSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count <= 0) return; // nothing there (EAGAIN), or a stale socket error: no datagram
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        std::unique_ptr<Arrived>& slot = spare[last - i];
        const unsigned length = headers[i].msg_len;
        headers[i].msg_hdr.msg_namelen = sizeof slot->from;
        slot->numberBytes = -1;
        slot->datagram.size = 0;
        if (length <= static_cast<unsigned>(MaxDatagram)) {
            slot->numberBytes = static_cast<int>(length);
            slot->datagram.size = length;
        }
        waiting.push_back(std::move(slot));
    }
    spare.resize(spare.size() - static_cast<std::size_t>(count));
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

void TNMUDP::SetAcceptRule(std::optional<TAcceptRule> rule) {
    if (rule == acceptRule_) return;
    acceptRule_ = rule;
    if (impl_->fd >= 0) AttachAcceptRule(impl_->fd, acceptRule_);
}

int TNMUDP::BindError() const {
    return impl_->bindError;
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
    if (acceptRule_ && !Accepts(*acceptRule_, size, fromAddress)) return;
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
