// SPDX-License-Identifier: GPL-3.0-or-later
// sealed_mitm: a man in the middle of a private call, for tests/attack/sealed.sh. Firewall rules
// on the callee's host hand it every datagram between the caller and the callee's voice port,
// both ways (a netfilter queue); it answers each side's key offer with a key of its own, so that
// each side agrees keys with it instead of with the other, and then carries the call's sealed
// datagrams across, opened with one side's keys and sealed again with the other's. Both sides
// see an encrypted call and hear each other; only the four characters tell: each side's are
// the ones it shares with the man in the middle, and the two differ.
//
//   sealed_mitm QUEUE CALLER_ADDRESS
//
// What it does to each datagram (the callee's address is whichever is not the caller's):
//   caller → callee  the invitation's Commit: replaced by a commitment to its own key toward
//                    the callee (the caller's is kept for its side); Reveal: checked against
//                    that commitment, replaced by its own Reveal toward the callee
//   callee → caller  "^Connected"'s Key: replaced by its own key toward the caller; Confirm:
//                    replaced by its own confirmation toward the caller
//   sealed, either way  opened and sealed again; dropped when it does not open
//   anything else    passed as it is
// It prints "ready", then "caller WORDS" and "callee WORDS" as it agrees with each side (the
// characters that side's window will show), and "carried N" for each hundred sealed datagrams.
// Ends on SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#include "crypto/agreement.h"
#include "crypto/sealing.h"

namespace {

using namespace vorela::crypto;

constexpr std::size_t ControlBytes = 150;
constexpr std::size_t TailOffset = ControlBytes - HandshakeSize;
constexpr std::uint16_t VoicePort = 8000;

// One side's link: the agreement the man in the middle holds with it, and then its keys.
struct Link {
    std::unique_ptr<Agreement> agreement;
    std::unique_ptr<Sealer> sealer; // toward that side
    std::unique_ptr<Opener> opener; // from that side
    bool told = false;
};

struct State {
    std::uint32_t caller = 0; // network order
    Link withCaller;          // the man in the middle plays the callee
    Link withCallee;          // the man in the middle plays the caller
    std::uint64_t carried = 0;
};

void TakeKeys(Link& link, const char* name) {
    if (link.sealer) return;
    auto keys = link.agreement->TakeKeys();
    if (!keys) return;
    link.sealer = std::make_unique<Sealer>(keys->send, ControlBytes);
    link.opener = std::make_unique<Opener>(keys->receive);
    if (!link.told) {
        std::printf("%s %s\n", name, keys->words.c_str());
        std::fflush(stdout);
        link.told = true;
    }
}

void PutTail(std::vector<std::uint8_t>& payload, const HandshakeMessage& message) {
    const auto bytes = EncodeHandshake(message);
    std::copy(bytes.begin(), bytes.end(), payload.begin() + TailOffset);
}

// What becomes of a control datagram's handshake message; false: drop the datagram.
bool Control(State& state, bool fromCaller, std::vector<std::uint8_t>& payload) {
    const auto message = ParseHandshake(std::span(payload).subspan(TailOffset));
    if (!message) return true;
    HandshakeMessage out;
    out.kind = message->kind;
    if (fromCaller && message->kind == HandshakeKind::Commit) {
        // A new call: fresh agreements with both sides (an invitation sent again keeps them).
        if (!state.withCaller.agreement ||
            !state.withCaller.agreement->TakeCommitment(message->value)) {
            state = State{state.caller, {}, {}, 0};
            state.withCaller.agreement = std::make_unique<Agreement>(Role::Callee);
            state.withCaller.agreement->TakeCommitment(message->value);
            state.withCallee.agreement = std::make_unique<Agreement>(Role::Caller);
        }
        out.value = Agreement::CommitmentTo(state.withCallee.agreement->PublicKey());
    } else if (!fromCaller && message->kind == HandshakeKind::Key) {
        if (!state.withCallee.agreement || !state.withCaller.agreement ||
            !state.withCallee.agreement->Derive(message->value))
            return false;
        TakeKeys(state.withCallee, "callee");
        out.value = state.withCaller.agreement->PublicKey();
    } else if (fromCaller && message->kind == HandshakeKind::Reveal) {
        Agreement* caller = state.withCaller.agreement.get();
        Agreement* callee = state.withCallee.agreement.get();
        if (!caller || !callee || !callee->Derived() || !caller->Derive(message->value) ||
            !caller->PeerConfirmationIs(message->confirmation))
            return false;
        TakeKeys(state.withCaller, "caller");
        out.value = callee->PublicKey();
        out.confirmation = callee->OwnConfirmation();
    } else if (!fromCaller && message->kind == HandshakeKind::Confirm) {
        Agreement* caller = state.withCaller.agreement.get();
        Agreement* callee = state.withCallee.agreement.get();
        if (!caller || !callee || !caller->Derived() ||
            !callee->PeerConfirmationIs(message->confirmation))
            return false;
        out.confirmation = caller->OwnConfirmation();
    } else {
        return true;
    }
    PutTail(payload, out);
    return true;
}

// A sealed datagram carried across; false: drop it.
bool Sealed(State& state, bool fromCaller, std::vector<std::uint8_t>& payload) {
    Link& from = fromCaller ? state.withCaller : state.withCallee;
    Link& to = fromCaller ? state.withCallee : state.withCaller;
    if (!from.opener || !to.sealer) return false;
    auto plain = from.opener->Open(payload);
    if (!plain) return false;
    auto sealed = to.sealer->Seal(*plain);
    if (!sealed) return false;
    payload = std::move(*sealed);
    if (++state.carried % 100 == 0) {
        std::printf("carried %llu\n", static_cast<unsigned long long>(state.carried));
        std::fflush(stdout);
    }
    return true;
}

std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2 != 0) sum += static_cast<std::uint32_t>(bytes[size - 1] << 8);
    while (sum >> 16 != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The IPv4 packet with `payload` in place of its UDP payload, lengths and checksums made anew.
std::vector<std::uint8_t> Rebuilt(std::span<const std::uint8_t> packet, std::size_t ipHeader,
                                  const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(packet.begin(), packet.begin() + ipHeader + 8);
    out.insert(out.end(), payload.begin(), payload.end());
    const auto total = static_cast<std::uint16_t>(out.size());
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    out[2] = total >> 8, out[3] = total & 0xFF;
    out[10] = out[11] = 0;
    const std::uint16_t ipSum = Checksum(out.data(), ipHeader);
    out[10] = ipSum >> 8, out[11] = ipSum & 0xFF;
    std::uint8_t* udp = out.data() + ipHeader;
    udp[4] = udpLength >> 8, udp[5] = udpLength & 0xFF;
    udp[6] = udp[7] = 0;
    std::uint32_t pseudo = 17 + udpLength;
    for (int i = 12; i < 20; i += 2)
        pseudo += static_cast<std::uint32_t>(out[i] << 8 | out[i + 1]);
    std::uint16_t udpSum = Checksum(udp, udpLength, pseudo);
    if (udpSum == 0) udpSum = 0xFFFF;
    udp[6] = udpSum >> 8, udp[7] = udpSum & 0xFF;
    return out;
}

int OnDatagram(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* opaque) {
    auto& state = *static_cast<State*>(opaque);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* raw = nullptr;
    const int length = nfq_get_payload(data, &raw);
    const std::span<const std::uint8_t> packet(raw, length > 0 ? std::size_t(length) : 0);
    const std::size_t ipHeader = packet.empty() ? 0 : std::size_t(packet[0] & 0x0F) * 4;
    if (packet.size() < 20 || packet[9] != 17 || packet.size() < ipHeader + 8)
        return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
    std::uint32_t source = 0;
    std::memcpy(&source, packet.data() + 12, 4);
    const bool fromCaller = source == state.caller;
    const auto port = static_cast<std::uint16_t>(packet[ipHeader + 2] << 8 | packet[ipHeader + 3]);
    std::vector<std::uint8_t> payload(packet.begin() + ipHeader + 8, packet.end());
    if (port != VoicePort) return nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
    const bool keep = payload.size() == ControlBytes ? Control(state, fromCaller, payload)
                                                     : Sealed(state, fromCaller, payload);
    if (!keep) return nfq_set_verdict(queue, id, NF_DROP, 0, nullptr);
    auto out = Rebuilt(packet, ipHeader, payload);
    const auto size = static_cast<std::uint32_t>(out.size());
    // The queue library sends the packet padded to four bytes, reading past its end.
    out.resize((out.size() + 3) / 4 * 4);
    return nfq_set_verdict(queue, id, NF_ACCEPT, size, out.data());
}

int Fail(const char* what) {
    std::fprintf(stderr, "sealed_mitm: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    State state;
    if (argc != 3 || inet_pton(AF_INET, argv[2], &state.caller) != 1) {
        std::fprintf(stderr, "usage: sealed_mitm QUEUE CALLER_ADDRESS\n");
        return 2;
    }
    if (!Ready()) return Fail("the cryptography library");
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) < 0) return Fail("blocking the stop signals");
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    if (signals < 0) return Fail("signalfd");

    nfq_handle* handle = nfq_open();
    if (handle == nullptr) return Fail("opening netfilter queues (needs CAP_NET_ADMIN)");
    nfq_q_handle* queue = nfq_create_queue(handle, static_cast<std::uint16_t>(std::atoi(argv[1])),
                                           &OnDatagram, &state);
    if (queue == nullptr) return Fail("binding the queue");
    if (nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xFFFF) < 0) return Fail("configuring the queue");
    const int fd = nfq_fd(handle);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(1 << 17);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail("poll");
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0)
            nfq_handle_packet(handle, buffer.data(), static_cast<int>(n));
        else if (n < 0 && errno != ENOBUFS && errno != EINTR)
            return Fail("reading the queue");
    }
    nfq_destroy_queue(queue);
    nfq_close(handle);
    return 0;
}
