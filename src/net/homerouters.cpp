// SPDX-License-Identifier: GPL-3.0-or-later
// The two protocols home routers offer for opening a port, over Debian's client libraries:
// UPnP-IGD (miniupnpc) and NAT-PMP (libnatpmp). Each runs on the mapper's worker only, and
// every call is bounded: discovery waits a fixed time, requests give up after a few tries.
#include <sys/select.h>
#include <sys/time.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include "net/portmapper.h"

namespace vorela::net {

namespace {

// How long discovery listens for routers' answers, per kind of device it asks for.
constexpr int DiscoveryMs = 1000;
// Hops a discovery request may cross: the router in front of us, and one behind it.
constexpr unsigned char DiscoveryTtl = 2;
// What the mapping is called on the router, for whoever lists them there.
constexpr const char* MappingName = "Vorela";
// UPnP's error for a router that grants only mappings without an end.
constexpr int OnlyPermanentLeases = 725;
// How long a NAT-PMP request waits for its answer, resends included.
constexpr auto NatPmpAnswerTime = std::chrono::milliseconds(1750);

std::optional<std::uint32_t> ParseAddress(const char* text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1 || address.s_addr == 0) return std::nullopt;
    return ntohl(address.s_addr);
}

RouterProtocol::Outcome Refused(std::string why) {
    RouterProtocol::Outcome outcome;
    outcome.why = std::move(why);
    return outcome;
}

class UpnpIgd final : public RouterProtocol {
public:
    ~UpnpIgd() override { Forget(); }

    std::string Name() const override { return "UPnP-IGD"; }

    Outcome Map(std::uint16_t port, std::uint32_t leaseSeconds) override {
        // A renewal goes straight to the router that holds the mapping; when that fails, the
        // router is looked for again (it may have restarted with another address).
        if (found_) {
            Outcome renewed = Add(port, leaseSeconds);
            if (renewed.mapped) return renewed;
            Forget();
        }
        if (Outcome why = Discover(); !why.why.empty()) return why;
        return Add(port, leaseSeconds);
    }

    void Unmap(std::uint16_t port) override {
        if (!found_) return;
        const std::string text = std::to_string(port);
        UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(), "UDP",
                               nullptr);
    }

private:
    Outcome Discover() {
        int error = 0;
        UPNPDev* devices = upnpDiscover(DiscoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                                        DiscoveryTtl, &error);
        if (!devices) return Refused("no router answered");
        char lan[64] = {};
        // 1 is a gateway that says it is connected; 2 one that is not, or whose outside address
        // is a reserved one: behind a second router, or a carrier's translation. A mapping on
        // it still lets the other hosts of that outer network in, so both are worth asking.
        const int kind = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
        freeUPNPDevlist(devices);
        if (kind != 1 && kind != 2) {
            FreeUPNPUrls(&urls_);
            return Refused(kind == 3 ? "no internet gateway among the devices that answered"
                                     : "no internet gateway answered");
        }
        found_ = true;
        lan_ = lan;
        return {};
    }

    Outcome Add(std::uint16_t port, std::uint32_t leaseSeconds) {
        char external[40] = {};
        const int asked =
            UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external);
        const std::optional<std::uint32_t> outside =
            asked == UPNPCOMMAND_SUCCESS ? ParseAddress(external) : std::nullopt;
        if (!outside) return Refused("the router does not tell its outside address");

        // The lease is kept as a number and written out afresh for each request: a router that
        // grants only mappings without an end is asked again with 0.
        std::uint32_t granted = leaseSeconds;
        int result = AskFor(port, granted);
        if (result == OnlyPermanentLeases) {
            granted = 0;
            result = AskFor(port, granted);
        }
        if (result != UPNPCOMMAND_SUCCESS)
            return Refused(std::string("the router refused (") + strupnperror(result) + ")");
        Outcome outcome;
        outcome.mapped = true;
        outcome.external = *outside;
        outcome.leaseSeconds = granted;
        return outcome;
    }

    int AskFor(std::uint16_t port, std::uint32_t leaseSeconds) {
        const std::string text = std::to_string(port);
        const std::string lease = std::to_string(leaseSeconds);
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(),
                                   text.c_str(), lan_.c_str(), MappingName, "UDP", nullptr,
                                   lease.c_str());
    }

    void Forget() {
        if (found_) FreeUPNPUrls(&urls_);
        found_ = false;
        urls_ = {};
        data_ = {};
    }

    bool found_ = false;
    UPNPUrls urls_{};
    IGDdatas data_{};
    std::string lan_;
};

// One NAT-PMP exchange with the default gateway at a time; the library keeps the pending request
// and resends it on its own schedule, and we stop listening after NatPmpAnswerTime.
class NatPmp final : public RouterProtocol {
public:
    std::string Name() const override { return "NAT-PMP"; }

    Outcome Map(std::uint16_t port, std::uint32_t leaseSeconds) override {
        Session session;
        if (!session.open) return Refused("no default gateway");
        natpmpresp_t answer{};
        if (!session.Ask(sendpublicaddressrequest(&session.handle), answer) ||
            answer.type != NATPMP_RESPTYPE_PUBLICADDRESS)
            return Refused("the router does not answer");
        const std::uint32_t outside = ntohl(answer.pnu.publicaddress.addr.s_addr);
        if (outside == 0) return Refused("the router has no outside address");

        if (!session.Ask(sendnewportmappingrequest(&session.handle, NATPMP_PROTOCOL_UDP, port, port,
                                                   leaseSeconds),
                         answer) ||
            answer.type != NATPMP_RESPTYPE_UDPPORTMAPPING)
            return Refused("the router refused");
        if (answer.pnu.newportmapping.mappedpublicport != port) {
            // Another port outside is no use to a caller: give it back.
            natpmpresp_t ignored{};
            session.Ask(sendnewportmappingrequest(&session.handle, NATPMP_PROTOCOL_UDP, port, 0, 0),
                        ignored);
            return Refused("the router offered port " +
                           std::to_string(answer.pnu.newportmapping.mappedpublicport) + " instead");
        }
        Outcome outcome;
        outcome.mapped = true;
        outcome.external = outside;
        outcome.leaseSeconds = answer.pnu.newportmapping.lifetime;
        return outcome;
    }

    void Unmap(std::uint16_t port) override {
        Session session;
        if (!session.open) return;
        natpmpresp_t ignored{};
        // A lifetime of 0 removes the mapping of this private port.
        session.Ask(sendnewportmappingrequest(&session.handle, NATPMP_PROTOCOL_UDP, port, 0, 0),
                    ignored);
    }

private:
    struct Session {
        natpmp_t handle{};
        bool open = false;

        Session() { open = initnatpmp(&handle, 0, 0) == 0; }
        ~Session() {
            if (open) closenatpmp(&handle);
        }

        // Waits for the answer to the request just sent (`sent` is what sending returned).
        bool Ask(int sent, natpmpresp_t& answer) {
            if (sent < 0) return false;
            const auto deadline = std::chrono::steady_clock::now() + NatPmpAnswerTime;
            for (;;) {
                timeval wait{};
                if (getnatpmprequesttimeout(&handle, &wait) < 0) return false;
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                const std::chrono::microseconds asked =
                    std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
                if (asked > left) {
                    wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
                    wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
                }
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(handle.s, &readable);
                ::select(handle.s + 1, &readable, nullptr, nullptr, &wait);
                const int read = readnatpmpresponseorretry(&handle, &answer);
                if (read >= 0) return answer.resultcode == 0;
                if (read != NATPMP_TRYAGAIN) return false;
            }
        }
    };
};

} // namespace

RouterProtocols HomeRouterProtocols() {
    RouterProtocols protocols;
    protocols.push_back(std::make_unique<UpnpIgd>());
    protocols.push_back(std::make_unique<NatPmp>());
    return protocols;
}

} // namespace vorela::net
