// SPDX-License-Identifier: GPL-3.0-or-later
#include "doubles/scripted_router.h"

namespace vorela::net {

// Shares one script between a test, which sets the answer, and the router protocol, whose Map and
// Unmap both end in Answer. One mutex guards all of the script's state.
void RouterScript::Grant(std::uint32_t external, std::uint32_t leaseSeconds) {
    const std::lock_guard lock(mutex_);
    answer_ = {true, external, leaseSeconds, {}};
}

void RouterScript::Refuse(std::string why) {
    const std::lock_guard lock(mutex_);
    answer_ = {false, 0, 0, std::move(why)};
}

void RouterScript::Hold(bool held) {
    const std::lock_guard lock(mutex_);
    held_ = held;
    released_.notify_all();
}

std::vector<std::string> RouterScript::Requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

int RouterScript::Waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

RouterProtocol::Outcome RouterScript::Answer(const std::string& request) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    ++waiting_;
    // Waiting gives up the mutex, so the test can still change the script. The answer is read
    // after release: a Grant made during the hold is what the waiting request gets.
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
    return answer_;
}

RouterProtocol::Outcome ScriptedRouter::Map(std::uint16_t port, std::uint32_t leaseSeconds) {
    return script_->Answer("map " + std::to_string(port) + " " + std::to_string(leaseSeconds));
}

void ScriptedRouter::Unmap(std::uint16_t port) {
    // The outcome is dropped, but a held script still blocks this call.
    script_->Answer("unmap " + std::to_string(port));
}

} // namespace vorela::net
