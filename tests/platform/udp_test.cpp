// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "namespace_child.h"
#include "platform/application.h"
#include "platform/udp.h"
#include "support/spin.h"

namespace vorela {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is (i * 7 + seed) cut to 8 bits: Pattern(3, 5) is 5, 12, 19. The values repeat only after
// 256 bytes, so shifted or mixed-up data is noticed. The first byte is the seed itself, and seeds
// 256 apart give the same bytes.
Bytes Pattern(std::size_t size, int seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

// One delivery as the handler saw it. numberBytes is kept beside data because an oversized
// datagram comes as -1 and an empty one as 0, both without bytes.
struct Arrival {
    TComponent* sender;
    int numberBytes;
    Bytes data;
    AnsiString fromIP;
    int port;
};

// An endpoint on a loopback port of its own that records every datagram it is handed.
struct Receiver {
    // Port 0 lets the system choose a free port, which tests then read from BoundPort. The handler
    // captures this, so a Receiver has to stay at its address for as long as it lives.
    explicit Receiver(int port = 0) {
        udp.SetLocalPort(port);
        udp.OnDataReceived =
            TOnReceive([this](TComponent* sender, int n, const AnsiString& ip, int fromPort) {
                // A datagram can be read only while it is being delivered, so its bytes are copied
                // out here.
                TMemoryStream stream;
                udp.ReadIntoStream(stream);
                arrivals.push_back({sender, n, stream.Bytes(), ip, fromPort});
                // Must stay the last step: then may destroy this Receiver, after which no member
                // can be touched.
                if (then) then();
            });
    }
    // Returns true at the first moment when at least count arrivals are recorded. More may still
    // be coming, so a test that wants an exact number spins a little longer and then compares the
    // size.
    bool WaitFor(std::size_t count) {
        return test::SpinUntil([&] { return arrivals.size() >= count; });
    }

    TNMUDP udp{nullptr};
    std::vector<Arrival> arrivals;
    std::function<void()> then; // runs after each arrival is recorded
};

// A plain socket for what the endpoint itself refuses to send (0 bytes, more than 2048).
class RawSocket {
public:
    // Bound to a loopback address (host byte order; 127.0.0.1 unless said).
    explicit RawSocket(std::uint32_t address = INADDR_LOOPBACK) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 again means any free port. getsockname reads back the one that was chosen, which
        // tests need as the expected source port.
        sockaddr_in local = Loopback(0);
        local.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local));
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~RawSocket() { ::close(fd_); }
    void SendTo(int port, const Bytes& bytes) {
        sockaddr_in to = Loopback(static_cast<std::uint16_t>(port));
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to));
    }
    int Port() const { return port_; }

private:
    // The port is given in host byte order; both address and port are stored in network byte
    // order, as the socket calls require.
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        return sa;
    }
    int fd_ = -1;
    int port_ = 0;
};

// Holds one sending and one recording endpoint on loopback, each on a port chosen by the system so
// that parallel runs do not collide. The receiver is bound in its constructor, before SetUp runs,
// so its port is known when the sender is pointed at it.
class UdpTest : public testing::Test {
protected:
    void SetUp() override {
        test::Dialogs().shown.clear();
        test::Dialogs().onShow = nullptr;
        sender.SetLocalPort(0);
        sender.SetRemoteHost("127.0.0.1");
        sender.SetRemotePort(receiver.udp.BoundPort());
        ASSERT_NE(0, sender.BoundPort());
        ASSERT_NE(0, receiver.udp.BoundPort());
    }
    // The hook a test sets captures that test's locals, while the recorder outlives them.
    void TearDown() override { test::Dialogs().onShow = nullptr; }

    // Sends a marker and waits for it: whatever arrived before it was sent earlier.
    void SendMarkerAndWait(std::size_t expectedCount) {
        const Bytes marker = Pattern(33, 99);
        sender.SendFromBuffer(marker.data(), static_cast<int>(marker.size()));
        // expectedCount is the whole size of arrivals, with the marker and everything recorded
        // earlier: 2 for a second marker when nothing was cleared.
        ASSERT_TRUE(receiver.WaitFor(expectedCount));
        EXPECT_EQ(marker, receiver.arrivals.back().data);
    }

    Receiver receiver;
    TNMUDP sender{nullptr};
};

TEST_F(UdpTest, EachDatagramArrivesOnceWithItsSizeSourceAndBytes) {
    enum class Via { Stream, Buffer, Raw };
    struct Case {
        std::size_t size;
        Via via;
        int numberBytes;
    };
    // The limit is 2048 bytes: that size arrives whole, while 2049 and 65507, the largest UDP
    // payload over IPv4, arrive as -1 with no bytes. The last case shows that ordinary delivery
    // goes on after an oversized datagram.
    const Case cases[] = {
        {150, Via::Stream, 150}, {2048, Via::Buffer, 2048}, {1, Via::Buffer, 1},
        {0, Via::Raw, 0},        {2049, Via::Raw, -1},      {2048, Via::Raw, 2048},
        {65507, Via::Raw, -1},   {1900, Via::Stream, 1900},
    };
    RawSocket raw;
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        receiver.arrivals.clear();
        const Bytes bytes = Pattern(c.size, ++seed);
        int fromPort = sender.BoundPort();
        if (c.via == Via::Stream) {
            TMemoryStream stream(bytes.data(), bytes.size());
            sender.SendFromStream(stream);
        } else if (c.via == Via::Buffer) {
            sender.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
        } else {
            raw.SendTo(receiver.udp.BoundPort(), bytes);
            fromPort = raw.Port();
        }
        ASSERT_TRUE(receiver.WaitFor(1));
        // Leaves time for a second delivery of the same datagram, so that a size of 1 really means
        // once.
        test::SpinFor(std::chrono::milliseconds(20));
        ASSERT_EQ(1u, receiver.arrivals.size());
        const Arrival& a = receiver.arrivals[0];
        EXPECT_EQ(&receiver.udp, a.sender);
        EXPECT_EQ(c.numberBytes, a.numberBytes);
        EXPECT_EQ(c.numberBytes < 0 ? Bytes{} : bytes, a.data);
        EXPECT_EQ("127.0.0.1", a.fromIP);
        EXPECT_EQ(fromPort, a.port);
    }
}

// The lean hook: the same datagrams as OnDataReceived, each with its bytes and its numeric
// source at once, right after that event; and on its own when the event is unassigned.
TEST_F(UdpTest, OnDatagramHandsOverTheBytesAndTheNumericSource) {
    struct Case {
        std::size_t size;
        bool raw; // from a plain socket (sizes the endpoint refuses to send), else from `sender`
        int numberBytes;
    };
    const Case cases[] = {{150, false, 150}, {2048, false, 2048}, {0, true, 0}, {2049, true, -1}};
    RawSocket raw;
    std::vector<std::string> log;
    std::vector<Arrival> seen;
    // Runs at the end of the receiver's own handler, so its entry marks the moment when the event
    // is complete.
    receiver.then = [&] { log.push_back("event"); };
    receiver.udp.OnDatagram = [&](const TDatagram& d) {
        log.push_back("hook");
        // The bytes are copied into a vector of their own, so they can be compared after the hook
        // has returned.
        seen.push_back({nullptr, d.numberBytes, Bytes(d.bytes.begin(), d.bytes.end()),
                        DottedAddress(d.fromAddress), d.fromPort});
    };
    for (bool withEvent : {true, false}) {
        // Without the event, then is not called either, and the log must hold the hook's entry
        // alone.
        if (!withEvent) receiver.udp.OnDataReceived = {};
        int seed = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE("size " + std::to_string(c.size) + (withEvent ? " with" : " without") +
                         " OnDataReceived");
            log.clear();
            seen.clear();
            const Bytes bytes = Pattern(c.size, ++seed);
            if (c.raw)
                raw.SendTo(receiver.udp.BoundPort(), bytes);
            else
                sender.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
            ASSERT_TRUE(test::SpinUntil([&] { return !seen.empty(); }));
            test::SpinFor(std::chrono::milliseconds(20));
            const std::vector<std::string> order = withEvent
                                                       ? std::vector<std::string>{"event", "hook"}
                                                       : std::vector<std::string>{"hook"};
            EXPECT_EQ(log, order);
            ASSERT_EQ(1u, seen.size());
            EXPECT_EQ(c.numberBytes, seen[0].numberBytes);
            EXPECT_EQ(c.numberBytes < 0 ? Bytes{} : bytes, seen[0].data);
            EXPECT_EQ("127.0.0.1", seen[0].fromIP);
            EXPECT_EQ(c.raw ? raw.Port() : sender.BoundPort(), seen[0].port);
        }
    }
}

TEST_F(UdpTest, ReadIntoBufferCopiesUpToItsCapacity) {
    const Bytes bytes = Pattern(150, 5);
    std::vector<std::pair<int, Bytes>> reads; // capacity asked, bytes given
    receiver.udp.OnDataReceived = TOnReceive([&](TComponent*, int, const AnsiString&, int) {
        // All five reads happen within one delivery, so reading does not use the datagram up.
        // Capacity 0 gives nothing, 100 gives the first 100 bytes, and 4096 gives all 150.
        for (int capacity : {0, 1, 100, 150, 4096}) {
            Bytes buffer(4096, 0xEE);
            // No real length is -7, so a call that left length unwritten would not pass for one
            // that set it to 0.
            int length = -7;
            receiver.udp.ReadIntoBuffer(buffer.data(), capacity, length);
            buffer.resize(static_cast<std::size_t>(std::max(length, 0)));
            reads.emplace_back(capacity, buffer);
        }
    });
    sender.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(test::SpinUntil([&] { return !reads.empty(); }));
    ASSERT_EQ(5u, reads.size());
    for (const auto& [capacity, got] : reads) {
        const std::size_t expected = std::min<std::size_t>(static_cast<std::size_t>(capacity), 150);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(expected)), got)
            << "capacity " << capacity;
    }

    // Outside a delivery there is nothing to read.
    Bytes buffer(16, 0xEE);
    int length = -7;
    receiver.udp.ReadIntoBuffer(buffer.data(), 16, length);
    EXPECT_EQ(0, length);
    TMemoryStream stream;
    receiver.udp.ReadIntoStream(stream);
    EXPECT_EQ(0u, stream.Size());
}

TEST_F(UdpTest, StatusComesBeforeAndSentNoticeAfterEachDatagramByReportLevel) {
    struct Case {
        int level;
        std::vector<std::string> log;
    };
    // The status text appears from level 2 on; the sent notice comes at each of the three levels.
    const Case cases[] = {
        {1, {"sent"}},
        {2, {"status Sending Data", "sent"}},
        {3, {"status Sending Data", "sent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        std::vector<std::string> log;
        sender.SetReportLevel(c.level);
        sender.OnStatus = TOnStatus([&](TComponent* s, const AnsiString& text) {
            EXPECT_EQ(&sender, s);
            EXPECT_TRUE(receiver.arrivals.empty());
            log.push_back("status " + text);
        });
        sender.OnDataSend = TNotifyEvent([&](TObject* s) {
            EXPECT_EQ(&sender, s);
            log.push_back("sent");
        });
        receiver.arrivals.clear();
        const Bytes bytes = Pattern(150, c.level);
        TMemoryStream stream(bytes.data(), bytes.size());
        sender.SendFromStream(stream);
        // Checked before the loop is spun again: both events are raised inside the send call
        // itself.
        EXPECT_EQ(c.log, log);
        ASSERT_TRUE(receiver.WaitFor(1));
        EXPECT_EQ(bytes, receiver.arrivals[0].data);
    }
}

TEST_F(UdpTest, RefusedSendsRaiseAndSendNothing) {
    struct Case {
        AnsiString host;
        int length; // bytes handed to SendFromBuffer; -1000 sends an empty stream
        std::string error;
    };
    // The size is judged before the host, as the last case shows: an empty host with 2049 bytes
    // reports the size. A host made only of blanks and control characters counts as empty, and so
    // does any spelling of 0.0.0.0.
    const Case cases[] = {
        {"", 10, "Null Remote Address"},
        {"   ", 10, "Null Remote Address"},
        {AnsiString("\t\r\n\x01 \x20", 6), 10, "Null Remote Address"},
        {"0.0.0.0", 10, "Null Remote Address"},
        {"000.000.000.000", 10, "Null Remote Address"},
        {"0", 10, "Null Remote Address"}, // not dotted: looked up, and the answer is 0.0.0.0
        {"bad..name", 10, "Host Lookup Canceled"}, // refused before any resolver is asked
        {"127.0.0.1", 0, "Nothing to send"},
        {"127.0.0.1", -5, "Nothing to send"},
        {"127.0.0.1", -1000, "Nothing to send"},
        {"127.0.0.1", 2049, "Datagram too large to send (2049 bytes)"},
        {"", 2049, "Datagram too large to send (2049 bytes)"},
    };
    std::vector<std::string> log;
    sender.SetReportLevel(2);
    sender.OnStatus = TOnStatus([&](TComponent*, const AnsiString& text) { log.push_back(text); });
    sender.OnDataSend = TNotifyEvent([&](TObject*) { log.push_back("sent"); });
    const Bytes bytes = Pattern(4096, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE("host '" + c.host + "' length " + std::to_string(c.length));
        sender.SetRemoteHost(c.host);
        try {
            // -1000 only selects the stream path and is never passed on as a length, unlike -5.
            if (c.length == -1000) {
                TMemoryStream empty;
                sender.SendFromStream(empty);
            } else {
                sender.SendFromBuffer(bytes.data(), c.length);
            }
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(c.error, e.Message());
        }
        // A refused send raises neither event, and leaves no resolved address behind even where
        // the text itself is a valid one.
        EXPECT_TRUE(log.empty());
        EXPECT_FALSE(sender.ResolvedRemoteAddress());
    }
    sender.SetRemoteHost("127.0.0.1");
    sender.SetReportLevel(1);
    SendMarkerAndWait(1);
    EXPECT_EQ(1u, receiver.arrivals.size());
}

TEST_F(UdpTest, HostNameIsLookedUpWhileTheEventLoopRuns) {
    // Already waiting when the send starts: both can only be handled by the lookup's loop.
    Receiver bystander;
    RawSocket raw;
    raw.SendTo(bystander.udp.BoundPort(), Pattern(20, 1));

    // Turned off as soon as the send returns, so an entry tells whether it was made during the
    // lookup or only later.
    bool sending = true;
    std::vector<std::string> seenWhileSending;
    bystander.then = [&] { seenWhileSending.push_back(sending ? "datagram" : "after"); };
    QObject context; // no tick after the test
    QTimer::singleShot(0, &context, [&] {
        if (sending) seenWhileSending.push_back("timer");
    });

    sender.SetRemoteHost("localhost");
    const Bytes bytes = Pattern(150, 2);
    sender.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
    sending = false;

    // The datagram and the timer may be handled in either order; only the fact that both came
    // during the send matters.
    std::sort(seenWhileSending.begin(), seenWhileSending.end());
    EXPECT_EQ((std::vector<std::string>{"datagram", "timer"}), seenWhileSending);
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ(bytes, receiver.arrivals[0].data);
    EXPECT_EQ(std::optional<std::uint32_t>(0x7F000001), sender.ResolvedRemoteAddress());

    sender.SetRemoteHost("localhost"); // the same text: still known
    EXPECT_TRUE(sender.ResolvedRemoteAddress());
    // Another text makes the address unknown again, even though it names the same machine. The
    // next send fills it in.
    sender.SetRemoteHost("127.0.0.1");
    EXPECT_FALSE(sender.ResolvedRemoteAddress());
    sender.SendFromBuffer(bytes.data(), 1);
    EXPECT_EQ(std::optional<std::uint32_t>(0x7F000001), sender.ResolvedRemoteAddress());
}

TEST_F(UdpTest, ALookedUpAddressIsToldOnceBeforeTheDatagramGoes) {
    std::vector<std::string> log;
    sender.SetReportLevel(2);
    // An empty optional means that the address is not known at the moment.
    sender.OnRemoteAddress = [&](std::optional<std::uint32_t> a) {
        log.push_back(a ? DottedAddress(*a) : "unknown");
    };
    sender.OnStatus = TOnStatus([&](TComponent*, const AnsiString&) { log.push_back("status"); });
    sender.OnDataSend = TNotifyEvent([&](TObject*) { log.push_back("sent"); });
    sender.SetRemoteHost("localhost");
    sender.SendFromBuffer("x", 1);
    sender.SendFromBuffer("y", 1);
    // Setting the name reports "unknown". The first send looks it up and reports the address
    // before its status and sent events. The second finds the same address and adds only status
    // and sent.
    EXPECT_EQ(log, (std::vector<std::string>{"unknown", "127.0.0.1", "status", "sent", "status",
                                             "sent"}));
}

// Inside its namespaces: prints how a send to each name of the hosts file below ends.
TEST(UdpLookupChild, PrintsHowEachSendEnds) {
    if (!test::InNamespaceChild()) GTEST_SKIP() << "runs only inside the lookup check below";
    Receiver receiver;
    TNMUDP sender(nullptr);
    sender.SetLocalPort(0);
    sender.SetRemotePort(receiver.udp.BoundPort());
    for (const char* host : {"no-such-host.invalid", "six-only", "null-host", "four-and-six"}) {
        sender.SetRemoteHost(host);
        std::string outcome;
        try {
            sender.SendFromBuffer("x", 1);
            const auto resolved = sender.ResolvedRemoteAddress();
            // The "?" would show a send that succeeded without leaving a resolved address.
            outcome = "sent to " + (resolved ? DottedAddress(*resolved) : "?");
        } catch (const Exception& e) {
            outcome = e.Message();
        }
        // The check below searches for these exact lines in the child's output, so the two texts
        // must be changed together.
        std::printf("SEND %s: %s\n", host, outcome.c_str());
    }
    // Output to anything but a terminal is usually held in a buffer, so it is pushed out before
    // the test ends.
    std::fflush(stdout);
}

// Lookups that fail, find no IPv4 address or find 0.0.0.0, answered by a hosts file alone in a
// network namespace with no route to any resolver.
TEST(UdpLookup, FailedAndEmptyAnswersRefuseTheSend) {
    // The child is picked by its gtest name, so renaming that test means changing this string too.
    // Each hosts line gives an address and then the name it answers to.
    const auto out = test::RunInOwnNamespaces("UdpLookupChild.PrintsHowEachSendEnds",
                                              "2001:db8::7 six-only\n"
                                              "0.0.0.0 null-host\n"
                                              "2001:db8::8 four-and-six\n"
                                              "127.0.0.1 four-and-six\n");
    if (!out) GTEST_SKIP() << "needs root and namespaces";
    // A name with only an IPv6 address ends like a name that does not exist. four-and-six shows
    // that the IPv4 address is found although the IPv6 one is listed first.
    for (const char* line :
         {"SEND no-such-host.invalid: Host Lookup Canceled\n",
          "SEND six-only: Host Lookup Canceled\n", "SEND null-host: Null Remote Address\n",
          "SEND four-and-six: sent to 127.0.0.1\n"}) {
        EXPECT_TRUE(out->contains(line)) << line << "in:\n" << out->toStdString();
    }
}

TEST_F(UdpTest, RemotePortCountsOnlyItsLow16Bits) {
    const int port = receiver.udp.BoundPort();
    // All three share the low 16 bits of the real port. For port 40000 they are 105536, 236608 and
    // -25536.
    for (int remote : {port + 65536, port + 3 * 65536, port - 65536}) {
        SCOPED_TRACE("RemotePort " + std::to_string(remote));
        receiver.arrivals.clear();
        sender.SetRemotePort(remote);
        // The property gives back the number as it was written; the cut to 16 bits shows only in
        // where the datagram goes.
        EXPECT_EQ(remote, sender.RemotePort());
        // The three values differ by multiples of 65536, so this seed is the same each time.
        // Clearing arrivals above is what keeps one round's datagram from passing for the next
        // one's.
        const Bytes bytes = Pattern(60, remote & 0xFF);
        sender.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_TRUE(receiver.WaitFor(1));
        EXPECT_EQ(bytes, receiver.arrivals[0].data);
    }
}

TEST_F(UdpTest, WritingLocalPortMovesTheEndpoint) {
    const int oldPort = receiver.udp.BoundPort();
    int newPort = 0;
    {
        // Finds a free port number and releases it at the end of the block. The receiver still
        // holds the old port, so the two numbers differ.
        TNMUDP probe(nullptr);
        probe.SetLocalPort(0);
        newPort = probe.BoundPort();
    }
    ASSERT_NE(oldPort, newPort);
    receiver.udp.SetLocalPort(newPort);
    EXPECT_EQ(newPort, receiver.udp.LocalPort());
    EXPECT_EQ(newPort, receiver.udp.BoundPort());

    const Bytes toOld = Pattern(40, 1);
    const Bytes toNew = Pattern(40, 2);
    // The receiver has already left this port, so the datagram must not turn up. If it did, it
    // would be arrivals[0], ahead of the one sent to the new port.
    sender.SendFromBuffer(toOld.data(), static_cast<int>(toOld.size()));
    sender.SetRemotePort(newPort);
    sender.SendFromBuffer(toNew.data(), static_cast<int>(toNew.size()));
    ASSERT_TRUE(receiver.WaitFor(1));
    test::SpinFor(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, receiver.arrivals.size());
    EXPECT_EQ(toNew, receiver.arrivals[0].data);
}

TEST_F(UdpTest, ATakenPortLeavesTheEndpointUnboundButAbleToSend) {
    EXPECT_EQ(0, receiver.udp.BindError());
    TNMUDP second(nullptr);
    // A failed bind raises nothing. LocalPort keeps the number that was asked for, BoundPort is 0,
    // and BindError holds the errno value.
    EXPECT_NO_THROW(second.SetLocalPort(receiver.udp.BoundPort()));
    EXPECT_EQ(receiver.udp.BoundPort(), second.LocalPort());
    EXPECT_EQ(0, second.BoundPort());
    EXPECT_EQ(EADDRINUSE, second.BindError());

    // The port still belongs to the first endpoint alone.
    SendMarkerAndWait(1);

    second.SetRemoteHost("127.0.0.1");
    second.SetRemotePort(receiver.udp.BoundPort());
    const Bytes bytes = Pattern(10, 4);
    // Sending works without the wanted port. The datagram still carries a source port, which is
    // only checked for not being 0, since its number cannot be foreseen.
    second.SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(receiver.WaitFor(2));
    EXPECT_EQ(bytes, receiver.arrivals[1].data);
    EXPECT_NE(0, receiver.arrivals[1].port);

    // Moved to a free port, it is bound and says nothing more.
    second.SetLocalPort(0);
    EXPECT_NE(0, second.BoundPort());
    EXPECT_EQ(0, second.BindError());
}

// Handlers that open a modal loop keep receiving: the same endpoint's next datagram and another
// endpoint's are delivered inside it, and each handler reads its own datagram.
enum class Nesting { EventLoop, ErrorBox };

// Runs the test body once for each Nesting value: with EventLoop the handler waits in a loop of
// its own, with ErrorBox it throws and the waiting happens in the hook of the error box.
class NestedDelivery : public UdpTest, public testing::WithParamInterface<Nesting> {};

TEST_P(NestedDelivery, GoesOnInsideAHandlerThatWaits) {
    Receiver other;
    RawSocket raw;
    const Bytes first = Pattern(150, 1);
    const Bytes second = Pattern(300, 2);
    const Bytes third = Pattern(20, 3);

    // Counts the handlers and box hooks now running, one inside the other. It must be back at 0 at
    // the end.
    int depth = 0;
    std::vector<std::pair<int, Bytes>> seen; // nesting depth, bytes read first thing
    QEventLoop* nested = nullptr;
    auto allArrived = [&] { return seen.size() >= 2 && !other.arrivals.empty(); };
    // The second and third datagrams can come in either order. This ends the inner loop if the
    // third is last; the receiver's own handler does so if the second is last.
    other.then = [&] {
        if (nested && allArrived()) nested->quit();
    };
    receiver.udp.OnDataReceived = TOnReceive([&](TComponent*, int n, const AnsiString&, int) {
        ++depth;
        TMemoryStream stream;
        receiver.udp.ReadIntoStream(stream);
        EXPECT_EQ(static_cast<int>(stream.Size()), n);
        seen.emplace_back(depth, stream.Bytes());
        // Only the first delivery sends more and waits, so the nesting goes no deeper than 2.
        if (seen.size() == 1) {
            sender.SendFromBuffer(second.data(), static_cast<int>(second.size()));
            raw.SendTo(other.udp.BoundPort(), third);
            if (GetParam() == Nesting::EventLoop) {
                QEventLoop loop;
                nested = &loop;
                // A time limit, so that a missing datagram fails the checks below rather than
                // hanging the test.
                QTimer::singleShot(5000, &loop, &QEventLoop::quit);
                // Quitting a loop that has not started has no effect, so it is not entered when
                // nothing is left to wait for.
                if (!allArrived()) loop.exec();
                // The loop is about to go out of scope, and later handlers test this pointer.
                nested = nullptr;
            } else {
                // The throw skips the decrement at the end of the handler, so it is made up for
                // here. The box hook then raises depth again, which puts the second datagram at
                // depth 2 for both kinds of nesting.
                --depth;
                throw Exception("outer handler fails");
            }
        } else if (nested && allArrived()) {
            nested->quit();
        }
        --depth;
    });
    test::Dialogs().onShow = [&](const RecordingDialogs::Box&) {
        ++depth;
        test::SpinUntil(allArrived);
        --depth;
    };

    sender.SendFromBuffer(first.data(), static_cast<int>(first.size()));
    ASSERT_TRUE(test::SpinUntil([&] { return !seen.empty(); }));
    ASSERT_TRUE(allArrived());
    EXPECT_EQ(0, depth);
    // Each handler read its own bytes first thing, so a nested delivery that replaced the outer
    // one's data, or came at the wrong depth, shows in these pairs.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(std::make_pair(1, first), seen[0]);
    EXPECT_EQ(std::make_pair(2, second), seen[1]);
    ASSERT_EQ(1u, other.arrivals.size());
    EXPECT_EQ(third, other.arrivals[0].data);

    // The box appears only for the handler that threw, and the exception's text reaches it
    // unchanged.
    if (GetParam() == Nesting::ErrorBox) {
        ASSERT_EQ(1u, test::Dialogs().shown.size());
        EXPECT_EQ(RecordingDialogs::Kind::Error, test::Dialogs().shown[0].kind);
        EXPECT_EQ(Application::Instance().Title(), test::Dialogs().shown[0].caption);
        EXPECT_EQ("outer handler fails", test::Dialogs().shown[0].text);
    } else {
        EXPECT_TRUE(test::Dialogs().shown.empty());
    }
}

// The names returned below become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Udp, NestedDelivery,
                         testing::Values(Nesting::EventLoop, Nesting::ErrorBox),
                         [](const auto& info) {
                             return info.param == Nesting::EventLoop ? "EventLoop" : "ErrorBox";
                         });

TEST_F(UdpTest, HandlersMayRebindOrDestroyTheEndpointThatCalledThem) {
    // Re-bound from inside its own delivery: the next datagram arrives at the new port.
    int newPort = 0;
    // Takes itself away so that the endpoint moves only once, on the first marker.
    receiver.then = [&] {
        receiver.then = nullptr;
        receiver.udp.SetLocalPort(0);
        newPort = receiver.udp.BoundPort();
    };
    SendMarkerAndWait(1);
    ASSERT_NE(0, newPort);
    // The sender still points at the old port and has to follow by hand. arrivals is not cleared,
    // so the next marker is the second entry.
    sender.SetRemotePort(newPort);
    SendMarkerAndWait(2);

    // Destroyed from inside its own delivery, with another datagram waiting behind.
    auto doomed = std::make_unique<Receiver>();
    doomed->then = [&] { doomed.reset(); };
    RawSocket raw;
    // Two datagrams are sent before anything is read, so one is still undelivered when the handler
    // of the first destroys the endpoint.
    raw.SendTo(doomed->udp.BoundPort(), Pattern(10, 1));
    raw.SendTo(doomed->udp.BoundPort(), Pattern(10, 2));
    ASSERT_TRUE(test::SpinUntil([&] { return !doomed; }));
    // Gives a delivery to the destroyed endpoint the time to show itself.
    test::SpinFor(std::chrono::milliseconds(20));
}

// Datagrams that wait in the socket together are read together; what a handler does to the
// endpoint or the loop in the middle of such a batch must look the same as for datagrams read
// one by one.
class BatchTest : public UdpTest {
protected:
    // More than the three deliveries the handlers count to, so that nine datagrams are left over
    // when the third one acts.
    static constexpr int Waiting = 12;

    // Datagrams 0..Waiting-1 sent while nothing reads, so that they wait in the socket together.
    void SendWaiting() {
        for (int i = 0; i < Waiting; ++i)
            raw.SendTo(receiver.udp.BoundPort(), Pattern(40, i));
    }
    // Pattern begins with its seed, so the first byte tells which datagram this is: Pattern(40, 7)
    // gives 7. That holds for seeds from 0 to 255; -1 marks an empty one.
    static int IndexOf(const Bytes& bytes) { return bytes.empty() ? -1 : bytes[0]; }

    RawSocket raw;
};

TEST_F(BatchTest, TheRestOfABatchIsDeliveredInsideAHandlerThatWaits) {
    for (Nesting nesting : {Nesting::EventLoop, Nesting::ErrorBox}) {
        SCOPED_TRACE(nesting == Nesting::EventLoop ? "event loop" : "error box");
        test::Dialogs().shown.clear();
        std::vector<std::pair<int, int>> seen; // nesting depth, datagram
        int depth = 0;
        const auto allArrived = [&] { return seen.size() >= Waiting; };
        receiver.udp.OnDataReceived = TOnReceive([&](TComponent*, int, const AnsiString&, int) {
            TMemoryStream stream;
            receiver.udp.ReadIntoStream(stream);
            ++depth;
            seen.emplace_back(depth, IndexOf(stream.Bytes()));
            // Datagrams 3 to 11 are still to be delivered here. With the socket itself drained,
            // nothing new would wake a handler that waits for socket activity alone.
            if (seen.size() == 3) {
                if (nesting == Nesting::ErrorBox) {
                    // The line at the end is skipped by the throw. The box hook raises depth
                    // again, so the rest is seen at depth 2 for both kinds.
                    --depth;
                    throw Exception("third handler fails");
                }
                // Nothing new reaches the socket: only what was read with the third can come.
                QEventLoop loop;
                QTimer::singleShot(5000, &loop, &QEventLoop::quit);
                // Looks every millisecond whether the last datagram has come, so the loop normally
                // ends long before its limit of five seconds.
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    if (allArrived()) loop.quit();
                });
                poll.start(1);
                loop.exec();
            }
            --depth;
        });
        test::Dialogs().onShow = [&](const RecordingDialogs::Box&) {
            ++depth;
            test::SpinUntil(allArrived);
            --depth;
        };
        SendWaiting();
        ASSERT_TRUE(test::SpinUntil(allArrived));
        test::SpinFor(std::chrono::milliseconds(20));
        // The first three come at depth 1. The other nine all come at depth 2 and in order: each
        // nested handler returns before the next begins, so depth does not grow with the batch.
        std::vector<std::pair<int, int>> expected{{1, 0}, {1, 1}, {1, 2}};
        for (int i = 3; i < Waiting; ++i)
            expected.emplace_back(2, i);
        EXPECT_EQ(expected, seen);
        EXPECT_EQ(0, depth);
        EXPECT_EQ(nesting == Nesting::ErrorBox ? 1u : 0u, test::Dialogs().shown.size());
        // The hook refers to locals of this round, so it is dropped before they go.
        test::Dialogs().onShow = nullptr;

        // Delivery goes on as before once the handler has returned.
        receiver.arrivals.clear();
        // The handler above refers to seen and depth of this round too. The new one records into
        // arrivals again, which SendMarkerAndWait relies on.
        receiver.udp.OnDataReceived =
            TOnReceive([this](TComponent* sender, int n, const AnsiString& ip, int fromPort) {
                TMemoryStream stream;
                receiver.udp.ReadIntoStream(stream);
                receiver.arrivals.push_back({sender, n, stream.Bytes(), ip, fromPort});
            });
        SendMarkerAndWait(1);
    }
}

TEST_F(BatchTest, AHandlerThatDestroysOrMovesTheEndpointEndsTheBatch) {
    // Destroyed by the third handler: nothing more is delivered, and nothing touches it.
    {
        auto doomed = std::make_unique<Receiver>();
        std::vector<int> seen;
        doomed->then = [&] {
            // Noted before the reset, because arrivals belongs to the Receiver that is destroyed
            // next.
            seen.push_back(IndexOf(doomed->arrivals.back().data));
            if (seen.size() == 3) doomed.reset();
        };
        for (int i = 0; i < Waiting; ++i)
            raw.SendTo(doomed->udp.BoundPort(), Pattern(40, i));
        ASSERT_TRUE(test::SpinUntil([&] { return !doomed; }));
        test::SpinFor(std::chrono::milliseconds(20));
        // Datagrams 3 to 11 had been sent before the endpoint went, and none of them reaches a
        // handler.
        EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
    }
    // Moved by the third handler: what the old port had received goes with it, as when each
    // datagram was read on its own; the new port receives from then on.
    std::vector<int> seen;
    int newPort = 0;
    receiver.then = [&] {
        seen.push_back(IndexOf(receiver.arrivals.back().data));
        if (seen.size() == 3) {
            // Done from inside the third delivery, while nine datagrams sent to the old port are
            // still outstanding.
            receiver.udp.SetLocalPort(0);
            newPort = receiver.udp.BoundPort();
        }
    };
    SendWaiting();
    ASSERT_TRUE(test::SpinUntil([&] { return newPort != 0; }));
    // A first byte of 77 lies outside 0 to 11, so this datagram cannot be mistaken for one of the
    // batch.
    raw.SendTo(newPort, Pattern(40, 77));
    ASSERT_TRUE(test::SpinUntil([&] { return seen.size() >= 4; }));
    // Any leftover from the old port would be added to seen during this spin and break the
    // comparison.
    test::SpinFor(std::chrono::milliseconds(20));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 77}), seen);
}

TEST_F(UdpTest, AnEndpointDestroyedDuringItsLookupFailsTheSendSafely) {
    // Held by pointer so that a handler can destroy it while its own SendFromBuffer is still on
    // the stack.
    auto doomed = std::make_unique<TNMUDP>(nullptr);
    doomed->SetLocalPort(0);
    doomed->SetRemoteHost("localhost");
    doomed->SetRemotePort(receiver.udp.BoundPort());
    bool sentNotice = false;
    doomed->OnDataSend = TNotifyEvent([&](TObject*) { sentNotice = true; });

    // Someone else's handler runs inside the lookup, destroys the endpoint and waits on in a
    // loop of its own while the lookup's answer comes in.
    Receiver bystander;
    bystander.then = [&] {
        doomed.reset();
        test::SpinFor(std::chrono::milliseconds(100));
    };
    RawSocket raw;
    // Already waiting when the send starts, so the event loop that the lookup runs picks it up and
    // calls the handler above.
    raw.SendTo(bystander.udp.BoundPort(), Pattern(10, 1));

    // doomed becomes null in the middle of the call, so the call is made through a plain pointer.
    // The object is alive on entry and gone by the time the send gives up.
    TNMUDP* endpoint = doomed.get();
    const Bytes bytes = Pattern(20, 1);
    try {
        endpoint->SendFromBuffer(bytes.data(), static_cast<int>(bytes.size()));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The same message as for a lookup that finds nothing, so callers have one case to handle.
        EXPECT_EQ("Host Lookup Canceled", e.Message());
    }
    EXPECT_FALSE(doomed);
    // Neither the sent notice nor, after the spin below, a datagram may come from an endpoint that
    // no longer exists.
    EXPECT_FALSE(sentNotice);
    test::SpinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(receiver.arrivals.empty());
}

TEST_F(UdpTest, ABurstWaitsInTheReceiveBuffer) {
    // Sent while nothing is handled, as when a box or a long handler holds the UI thread.
    RawSocket raw;
    // 300 datagrams of 1900 bytes are 570,000 bytes of payload. All of it has to fit in the
    // socket's receive buffer before the first read, because the system drops what does not fit
    // and the wait below would fail.
    const int count = 300;
    for (int i = 0; i < count; ++i)
        raw.SendTo(receiver.udp.BoundPort(), Pattern(1900, i));
    ASSERT_TRUE(receiver.WaitFor(count)) << receiver.arrivals.size() << " arrived";
    // Compared by position, so order counts as well as content. Seeds 256 to 299 repeat the
    // patterns of 0 to 43, which is why the place in the list matters.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(Pattern(1900, i), receiver.arrivals[i].data);
}

// An accept rule lets the system drop what its owner would drop anyway: everything from the
// one address it names, and from anyone else only the sizes it names. What passes arrives as
// ever, in order; the rule holds for a new port too, and taking it away lets everything in.
TEST_F(UdpTest, AnAcceptRuleLetsInTheNamedSenderAndOtherwiseOnlyItsSizes) {
    constexpr std::uint32_t Peer = 0x7F000001u;     // 127.0.0.1
    constexpr std::uint32_t Stranger = 0x7F000002u; // 127.0.0.2
    RawSocket peer(Peer);
    RawSocket stranger(Stranger);
    struct Case {
        std::optional<TAcceptRule> rule;
        std::uint32_t from;
        std::size_t size;
        bool arrives;
    };
    // The rule holds an address, then the smallest and largest size allowed from anyone else. This
    // one takes everything from Peer and exactly 150 bytes from others, so 149 and 151 from
    // Stranger are dropped.
    const TAcceptRule control{Peer, 150, 150};
    // With no address named, the range of 31 to 50 applies to every sender: Peer's 30 bytes are
    // dropped too.
    const TAcceptRule pings{std::nullopt, 31, 50};
    const Case cases[] = {
        {control, Peer, 0, true},          {control, Peer, 65, true},
        {control, Peer, 150, true},        {control, Peer, 2049, true},
        {control, Stranger, 0, false},     {control, Stranger, 65, false},
        {control, Stranger, 149, false},   {control, Stranger, 150, true},
        {control, Stranger, 151, false},   {control, Stranger, 2049, false},
        {pings, Peer, 30, false},          {pings, Peer, 31, true},
        {pings, Stranger, 40, true},       {pings, Stranger, 50, true},
        {pings, Stranger, 51, false},      {std::nullopt, Stranger, 65, true},
        {std::nullopt, Stranger, 0, true}, {std::nullopt, Peer, 2049, true},
    };
    for (bool movePort : {false, true}) {
        int seed = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE("size " + std::to_string(c.size) + " from " + DottedAddress(c.from) +
                         (c.rule ? "" : " without a rule") + (movePort ? ", port moved" : ""));
            receiver.udp.SetAcceptRule(c.rule);
            // The port is moved after the rule is set, so the new socket has to take the rule
            // over. BoundPort is read again for each send below.
            if (movePort) receiver.udp.SetLocalPort(0); // a new socket, the rule kept
            EXPECT_EQ(receiver.udp.AcceptRule(), c.rule);
            receiver.arrivals.clear();
            const Bytes bytes = Pattern(c.size, ++seed);
            (c.from == Peer ? peer : stranger).SendTo(receiver.udp.BoundPort(), bytes);
            // A marker that every rule here lets in, behind it.
            const Bytes marker = Pattern(40, 99);
            // Forty bytes from Peer pass control by address and pings by size. As it is sent after
            // the case's own datagram, it must be the last arrival.
            peer.SendTo(receiver.udp.BoundPort(), marker);
            ASSERT_TRUE(receiver.WaitFor(1));
            // WaitFor(1) may have been satisfied by the case's own datagram, so the marker gets a
            // moment to follow.
            test::SpinFor(std::chrono::milliseconds(5));
            if (c.arrives) {
                ASSERT_EQ(2u, receiver.arrivals.size());
                // Passing the rule does not lift the size limit: 2049 bytes from Peer are let in
                // and still arrive as -1.
                EXPECT_EQ(c.size > TNMUDP::MaxDatagram ? -1 : static_cast<int>(c.size),
                          receiver.arrivals[0].numberBytes);
                EXPECT_EQ(DottedAddress(c.from), receiver.arrivals[0].fromIP);
            } else {
                ASSERT_EQ(1u, receiver.arrivals.size());
            }
            EXPECT_EQ(marker, receiver.arrivals.back().data);
        }
    }
}

TEST(DottedAddress, ParsesOnlyFourDecimalNumbers) {
    struct Case {
        AnsiString text;
        std::optional<std::uint32_t> address;
    };
    // Leading zeros are read as decimal, not octal: "010" is 10, or 0x0A. A part has at most three
    // digits, so "0004" is refused though its value would fit. Blanks, signs, hex and a trailing
    // zero byte are refused as well.
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"192.168.001.010", 0xC0A8010A},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.0004", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"localhost", std::nullopt},
        {AnsiString("1.2.3.4\0", 8), std::nullopt},
        {"99999999999.1.1.1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address, ParseDottedAddress(c.text)) << "'" << c.text << "'";
        if (c.address && c.text.find("00") == std::string::npos) {
            EXPECT_EQ(c.text, DottedAddress(*c.address));
        }
    }
}

} // namespace
} // namespace vorela

namespace vorela {
namespace {

// One send as the endpoint handed it over. The address is in host byte order and the port is
// already cut to 16 bits.
struct RecordedSend {
    std::uint32_t address;
    int port;
    std::vector<std::uint8_t> bytes;
};

// Takes the place of sockets while installed: each datagram an endpoint would send comes to Sent,
// which keeps a copy of its bytes.
struct RecordingNetwork final : OfflineNetwork {
    std::vector<RecordedSend> sent;
    void Sent(TNMUDP&, std::uint32_t address, int port,
              const std::vector<std::uint8_t>& bytes) override {
        sent.push_back({address, port, bytes});
    }
};

TEST(UdpOffline, SendsGoToTheNetworkAndDatagramsArriveByHand) {
    RecordingNetwork network;
    // The inner block below makes sure that the endpoint is destroyed while the network is still
    // installed and alive.
    InstallOfflineNetwork(&network);
    {
        TNMUDP udp(nullptr);
        udp.SetLocalPort(8000);
        EXPECT_EQ(udp.BoundPort(), 0) << "no socket is opened";
        EXPECT_EQ(udp.BindError(), 0) << "nothing failed";
        std::vector<std::string> events;
        udp.SetReportLevel(2);
        udp.OnStatus = TOnStatus([&](TComponent*, const AnsiString& s) { events.push_back(s); });
        udp.OnDataSend = TNotifyEvent([&](TObject*) { events.push_back("sent"); });
        udp.SetRemoteHost("192.0.2.7");
        // Only the low 16 bits count here as well: 0x12345 is sent to port 0x2345.
        udp.SetRemotePort(0x12345);
        udp.SendFromBuffer("abc", 3);
        ASSERT_EQ(network.sent.size(), 1u);
        EXPECT_EQ(network.sent[0].address, 0xC0000207u);
        EXPECT_EQ(network.sent[0].port, 0x2345);
        EXPECT_EQ(network.sent[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
        EXPECT_EQ(events, (std::vector<std::string>{"Sending Data", "sent"}));
        EXPECT_EQ(udp.ResolvedRemoteAddress(), 0xC0000207u);

        // No name is looked up.
        udp.SetRemoteHost("example.invalid");
        // Without a lookup a host name has no address, so the send throws before Sent is reached
        // and the count stays at 1.
        EXPECT_THROW(udp.SendFromBuffer("abc", 3), Exception);
        EXPECT_EQ(network.sent.size(), 1u);

        std::vector<std::pair<int, std::string>> arrived;
        udp.OnDataReceived = TOnReceive([&](TComponent*, int n, const AnsiString& ip, int port) {
            TMemoryStream stream;
            udp.ReadIntoStream(stream);
            arrived.push_back({n, ip + ":" + std::to_string(port) + " " +
                                      std::string(reinterpret_cast<const char*>(stream.Memory()),
                                                  stream.Size())});
        });
        // Deliver runs the handler before it returns, so no loop is spun here. The source is given
        // in host byte order: 0x7F000002 is 127.0.0.2.
        udp.Deliver("hello", 5, 0x7F000002u, 4242);
        // One byte over the limit. The handler gets -1 and an empty stream, so the text it builds
        // ends after the blank.
        const std::string large(TNMUDP::MaxDatagram + 1, 'x');
        udp.Deliver(large.data(), large.size(), 0x7F000002u, 4242);
        EXPECT_EQ(arrived, (std::vector<std::pair<int, std::string>>{{5, "127.0.0.2:4242 hello"},
                                                                     {-1, "127.0.0.2:4242 "}}));

        // An accept rule holds for datagrams handed over as for those the system reads.
        arrived.clear();
        udp.SetAcceptRule(TAcceptRule{0x7F000001u, 3, 4});
        udp.Deliver("hello", 5, 0x7F000002u, 4242);
        udp.Deliver("hey", 3, 0x7F000002u, 4242);
        udp.Deliver("hello", 5, 0x7F000001u, 4242);
        EXPECT_EQ(arrived, (std::vector<std::pair<int, std::string>>{{3, "127.0.0.2:4242 hey"},
                                                                     {5, "127.0.0.1:4242 hello"}}));
    }
    InstallOfflineNetwork(nullptr);
}

// What OnRemoteAddress says as the destination changes and sends resolve it: always the
// address the next datagram goes to, as far as the endpoint knows it without a lookup.
TEST(UdpOffline, OnRemoteAddressFollowsTheDestination) {
    RecordingNetwork network;
    InstallOfflineNetwork(&network);
    {
        TNMUDP udp(nullptr);
        udp.SetRemotePort(9);
        std::vector<std::optional<std::uint32_t>> told;
        udp.OnRemoteAddress = [&](std::optional<std::uint32_t> a) { told.push_back(a); };
        using Told = std::vector<std::optional<std::uint32_t>>;
        // told lists what the callback must report during this step alone, so an empty list means
        // that it must stay silent.
        struct Step {
            const char* host;
            bool send;
            Told told;
            const char* why;
        };
        const Step steps[] = {
            {"192.0.2.7", false, {0xC0000207u}, "a dotted address is known at once"},
            {"192.0.2.7", false, {}, "the same text again changes nothing"},
            {"192.0.2.7", true, {0xC0000207u}, "the first send resolves it"},
            {"192.0.2.7", true, {}, "later sends resolve it to the same address"},
            {"example.invalid", false, {std::nullopt}, "a host name is unknown until looked up"},
            {"example.invalid", true, {}, "a lookup that fails tells nothing"},
            {"0.0.0.0", true, {0u}, "an address that names nobody is still what the text says"},
            {"198.51.100.9", true, {0xC6336409u, 0xC6336409u}, "a new address, then its send"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.why);
            told.clear();
            udp.SetRemoteHost(step.host);
            if (step.send) {
                try {
                    // Some of these sends are meant to fail. The exception is dropped because the
                    // step judges only what the callback was told.
                    udp.SendFromBuffer("abc", 3);
                } catch (const Exception&) {
                }
            }
            EXPECT_EQ(told, step.told);
        }
        EXPECT_EQ(network.sent.size(), 3u);
    }
    InstallOfflineNetwork(nullptr);
}

} // namespace
} // namespace vorela
