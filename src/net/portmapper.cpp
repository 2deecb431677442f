// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/portmapper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vorela::net {

using std::chrono::milliseconds;

// What the UI thread and the worker share. The lock guards only these few fields; the worker
// never holds it while it talks to a router.
struct PortMapper::Link {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false;
    // Where status changes go; null once Stop has begun, so nothing reaches a mapper that is
    // going away (the UI thread clears it under the lock before it goes on).
    PortMapper* receiver = nullptr;

    void Post(const MappingStatus& status) {
        const std::lock_guard lock(mutex);
        if (!receiver) return;
        PortMapper* to = receiver;
        QMetaObject::invokeMethod(
            to, [to, status] { to->Apply(status); }, Qt::QueuedConnection);
    }
    bool Stopping() {
        const std::lock_guard lock(mutex);
        return stop;
    }
    // True when told to stop (now or within `time`).
    bool WaitForStop(milliseconds time) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, time, [this] { return stop; });
    }
    void Finish() {
        const std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    }
};

namespace {

MappingStatus MappedBy(const RouterProtocol& protocol, const RouterProtocol::Outcome& outcome) {
    MappingStatus status;
    status.state = MappingStatus::State::Mapped;
    status.external = outcome.external;
    status.via = protocol.Name();
    return status;
}

} // namespace

// The worker: owns the protocols (and with them every handle on the router) for its whole run,
// also when the UI thread no longer waits for it.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the thread owns them, taken by value
void PortMapper::Run(const std::shared_ptr<Link>& link, RouterProtocols protocols,
                     std::uint16_t port, MappingTimes times) {
    MappingStatus last;
    const auto report = [&](const MappingStatus& status) {
        if (status == last) return;
        last = status;
        link->Post(status);
    };
    report(MappingStatus{MappingStatus::State::Searching, 0, {}, {}});

    RouterProtocol* holder = nullptr;
    for (;;) {
        milliseconds wait = times.retry;
        if (holder) {
            const RouterProtocol::Outcome renewed = holder->Map(port, times.leaseSeconds);
            if (renewed.mapped) {
                report(MappedBy(*holder, renewed));
                wait = RenewDelay(renewed.leaseSeconds, times.recheck);
            } else {
                holder = nullptr; // lost: ask every protocol again, from the first
            }
        }
        if (!holder) {
            std::string why;
            for (const auto& protocol : protocols) {
                if (link->Stopping()) break;
                const RouterProtocol::Outcome outcome = protocol->Map(port, times.leaseSeconds);
                if (outcome.mapped) {
                    holder = protocol.get();
                    report(MappedBy(*holder, outcome));
                    wait = RenewDelay(outcome.leaseSeconds, times.recheck);
                    break;
                }
                why += (why.empty() ? "" : "; ") + protocol->Name() + ": " + outcome.why;
            }
            if (!holder) report(MappingStatus{MappingStatus::State::Unavailable, 0, {}, why});
        }
        if (link->WaitForStop(wait)) break;
    }
    if (holder) holder->Unmap(port);
    link->Finish();
}

milliseconds RenewDelay(std::uint32_t leaseSeconds, milliseconds recheck) {
    if (leaseSeconds == 0) return recheck;
    return std::max(milliseconds(std::int64_t{leaseSeconds} * 500), milliseconds(500));
}

PortMapper::PortMapper(RouterProtocols protocols, std::uint16_t port, MappingTimes times)
    : protocols_(std::move(protocols)), port_(port), times_(times) {}

PortMapper::~PortMapper() {
    Stop();
}

void PortMapper::Start() {
    if (link_) return;
    link_ = std::make_shared<Link>();
    link_->receiver = this;
    Apply(MappingStatus{MappingStatus::State::Searching, 0, {}, {}});
    worker_ = std::thread(Run, link_, std::move(protocols_), port_, times_);
}

void PortMapper::Stop(milliseconds bound) {
    if (!worker_.joinable()) return;
    bool finished = false;
    {
        std::unique_lock lock(link_->mutex);
        link_->receiver = nullptr;
        link_->stop = true;
        link_->changed.notify_all();
        finished = link_->changed.wait_for(lock, bound, [this] { return link_->finished; });
    }
    if (finished)
        worker_.join();
    else
        worker_.detach(); // still talking to a slow router; it ends by itself, or with us
}

void PortMapper::Apply(const MappingStatus& status) {
    if (status == status_) return;
    status_ = status;
    emit Changed(status_);
}

} // namespace vorela::net
