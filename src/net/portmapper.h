// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping the voice port open on the router in front of this host, for the program's life.
//
// A host at home sits behind a router that translates addresses: nothing from the internet
// reaches it unless the router forwards a port. Routers that offer UPnP-IGD or NAT-PMP let the
// host ask for that itself. The mapper asks each protocol in turn until one maps the port,
// renews the mapping before its lease ends, asks again from the start when a renewal fails,
// tries again now and then while none maps, and removes the mapping when it is stopped.
//
//   UI thread                          worker thread (its own; only it talks to the router)
//   PortMapper::Start ──────────────▶  Map ─▶ Changed(Mapped) ─▶ wait ─▶ renew ─▶ ...
//   Changed(status) ◀── queued ──────  (every change of the status)
//   PortMapper::Stop(bound) ────────▶  Unmap, then the worker ends
//
// The protocols block (discovery, requests), so they run on the worker and nothing on the UI
// thread ever waits for a router, except Stop, and that only up to the bound it is given: when
// the router takes longer, the worker is left to finish on its own (and dies with the process),
// so quitting never hangs. Status changes reach the UI thread as queued calls; after Stop no
// more arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

namespace vorela::net {

// What the router in front of this host does for the voice port.
struct MappingStatus {
    enum class State {
        Off,         // the program leaves the router alone
        Searching,   // asking the routers, no answer yet
        Mapped,      // a router forwards the port
        Unavailable, // no router maps it (none offers a protocol, or each refused)
    };
    State state = State::Off;
    std::uint32_t external = 0; // Mapped: the router's outside address (host byte order)
    std::string via;            // Mapped: the protocol that holds the mapping
    std::string why;            // Unavailable: what each protocol said, for whoever asks

    friend bool operator==(const MappingStatus&, const MappingStatus&) = default;
};

// One way of asking a router for a mapping. Every call comes from the mapper's worker thread
// and may block, each for a bounded time (seconds, not minutes).
class RouterProtocol {
public:
    struct Outcome {
        bool mapped = false;
        std::uint32_t external = 0;     // mapped: the router's outside address
        std::uint32_t leaseSeconds = 0; // mapped: how long it holds; 0 until removed
        std::string why;                // not mapped: why, in a few words
    };

    virtual ~RouterProtocol() = default;
    // A short name for a person: "UPnP-IGD", "NAT-PMP".
    virtual std::string Name() const = 0;
    // Asks the router to forward UDP `port` on its outside address to the same port of this
    // host for `leaseSeconds`, or renews that mapping. Only the same port outside counts: a
    // caller reaches us at the voice port's number, so a router that offers another refuses.
    virtual Outcome Map(std::uint16_t port, std::uint32_t leaseSeconds) = 0;
    // Removes the mapping Map made. Errors are not reported: the lease ends it anyway.
    virtual void Unmap(std::uint16_t port) = 0;
};

using RouterProtocols = std::vector<std::unique_ptr<RouterProtocol>>;

struct MappingTimes {
    // The lease asked for; the mapping is renewed long before it ends.
    std::uint32_t leaseSeconds = 3600;
    // How long to wait before asking again when no router maps the port.
    std::chrono::milliseconds retry = std::chrono::minutes(5);
    // How often a mapping without an end is asked for again (a router may have restarted).
    std::chrono::milliseconds recheck = std::chrono::minutes(20);
};

// When to renew a mapping granted for `leaseSeconds`: half way through its lease (at least half
// a second from now), or after `recheck` for one without an end.
std::chrono::milliseconds RenewDelay(std::uint32_t leaseSeconds, std::chrono::milliseconds recheck);

// How long the program waits for the router when it quits.
inline constexpr std::chrono::milliseconds QuitBound{2500};

class PortMapper : public QObject {
    Q_OBJECT

public:
    // `protocols` are asked in this order. Nothing is asked before Start.
    PortMapper(RouterProtocols protocols, std::uint16_t port, MappingTimes times = {});
    // Stops (with QuitBound) when still running.
    ~PortMapper() override;

    // Starts the worker; the status becomes Searching at once. Only once.
    void Start();
    // Tells the worker to remove the mapping and end, and waits for it at most `bound`. From
    // now on Changed no longer fires and Status() stays as it is. Idempotent.
    void Stop(std::chrono::milliseconds bound = QuitBound);

    const MappingStatus& Status() const { return status_; }

signals:
    // On the UI thread, for every change of Status().
    void Changed(const vorela::net::MappingStatus& status);

private:
    struct Link;
    static void Run(const std::shared_ptr<Link>& link, RouterProtocols protocols,
                    std::uint16_t port, MappingTimes times);
    void Apply(const MappingStatus& status);

    RouterProtocols protocols_;
    std::uint16_t port_;
    MappingTimes times_;
    MappingStatus status_;
    std::shared_ptr<Link> link_;
    std::thread worker_;
};

// The protocols of the routers people have at home, in the order they are tried: UPnP-IGD,
// then NAT-PMP.
RouterProtocols HomeRouterProtocols();

} // namespace vorela::net
