// SPDX-License-Identifier: GPL-3.0-or-later
// A router protocol for tests: no network. It answers every request as its script says at the
// time, records every request, and can hold its answers back (a slow router) until released.
// The mapper cannot tell it from a real protocol.
//
// The protocol object goes to the mapper (and its worker thread); the test keeps the script,
// which both share. The script's calls are safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/portmapper.h"

namespace vorela::net {

class RouterScript {
public:
    // From now on every Map maps, with this outside address and lease.
    void Grant(std::uint32_t external, std::uint32_t leaseSeconds);
    // From now on every Map is refused with `why`.
    void Refuse(std::string why);
    // While held, requests wait (Map and Unmap alike) until released.
    void Hold(bool held);

    // The requests so far, oldest first: "map PORT LEASE", "unmap PORT".
    std::vector<std::string> Requests() const;
    // Requests that are waiting for a held answer now.
    int Waiting() const;

private:
    friend class ScriptedRouter;
    RouterProtocol::Outcome Answer(const std::string& request);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    RouterProtocol::Outcome answer_ = {false, 0, 0, "not scripted"};
    bool held_ = false;
    int waiting_ = 0;
    std::vector<std::string> requests_;
};

class ScriptedRouter final : public RouterProtocol {
public:
    ScriptedRouter(std::string name, std::shared_ptr<RouterScript> script)
        : name_(std::move(name)), script_(std::move(script)) {}

    std::string Name() const override { return name_; }
    Outcome Map(std::uint16_t port, std::uint32_t leaseSeconds) override;
    void Unmap(std::uint16_t port) override;

private:
    std::string name_;
    std::shared_ptr<RouterScript> script_;
};

} // namespace vorela::net
