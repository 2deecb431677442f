// SPDX-License-Identifier: GPL-3.0-or-later
// The port mapper over scripted routers: which protocol holds the mapping, renewal, losing it,
// trying again, removal at the end, and a router too slow to wait for.
#include <gtest/gtest.h>

#include <algorithm>

#include "doubles/scripted_router.h"
#include "support/spin.h"

namespace vorela::net {
namespace {

using namespace std::chrono_literals;
using State = MappingStatus::State;
using test::SpinUntil;

constexpr std::uint16_t Port = 8000;
constexpr std::uint32_t Outside = 0xCB007107; // 203.0.113.7

int Count(const RouterScript& script, const std::string& request) {
    const auto requests = script.Requests();
    return static_cast<int>(std::count(requests.begin(), requests.end(), request));
}

struct Mapper : ::testing::Test {
    std::shared_ptr<RouterScript> upnp = std::make_shared<RouterScript>();
    std::shared_ptr<RouterScript> natpmp = std::make_shared<RouterScript>();
    std::vector<MappingStatus> seen;
    std::unique_ptr<PortMapper> mapper;

    void TearDown() override {
        // A test that held a router lets it go, so the worker it left behind can end.
        upnp->Hold(false);
        natpmp->Hold(false);
    }

    void Start(MappingTimes times = {}) {
        RouterProtocols protocols;
        protocols.push_back(std::make_unique<ScriptedRouter>("UPnP-IGD", upnp));
        protocols.push_back(std::make_unique<ScriptedRouter>("NAT-PMP", natpmp));
        mapper = std::make_unique<PortMapper>(std::move(protocols), Port, times);
        QObject::connect(mapper.get(), &PortMapper::Changed,
                         [this](const MappingStatus& s) { seen.push_back(s); });
        mapper->Start();
    }
    bool Is(State state) { return mapper->Status().state == state; }
};

TEST_F(Mapper, TheFirstProtocolThatMapsHoldsTheMappingAndItsAddressIsShown) {
    struct Case {
        const char* name;
        bool upnpMaps, natpmpMaps;
        const char* via;
    };
    const Case cases[] = {
        {"both offer it: the first asked holds it", true, true, "UPnP-IGD"},
        {"the first refuses: the second holds it", false, true, "NAT-PMP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upnp = std::make_shared<RouterScript>();
        natpmp = std::make_shared<RouterScript>();
        seen.clear();
        if (c.upnpMaps)
            upnp->Grant(Outside, 3600);
        else
            upnp->Refuse("no router answered");
        if (c.natpmpMaps) natpmp->Grant(Outside, 7200);
        Start();
        EXPECT_TRUE(Is(State::Searching)) << "at once, before any router answered";
        ASSERT_TRUE(SpinUntil([&] { return Is(State::Mapped); }));
        EXPECT_EQ(mapper->Status().external, Outside);
        EXPECT_EQ(mapper->Status().via, c.via);
        EXPECT_EQ(upnp->Requests().front(), "map 8000 3600");
        EXPECT_EQ(Count(*natpmp, "map 8000 3600"), c.upnpMaps ? 0 : 1);
        ASSERT_EQ(seen.size(), 2u) << "searching, then mapped";
        EXPECT_EQ(seen[0].state, State::Searching);

        // At the end only the holder removes it, and nothing more is reported.
        mapper->Stop(5s);
        const auto& holder = c.upnpMaps ? upnp : natpmp;
        const auto& other = c.upnpMaps ? natpmp : upnp;
        EXPECT_EQ(holder->Requests().back(), "unmap 8000");
        EXPECT_EQ(Count(*other, "unmap 8000"), 0);
        EXPECT_EQ(seen.size(), 2u);
        mapper.reset();
    }
}

TEST_F(Mapper, NoRouterMapsItSaysWhyAndAsksAgainLater) {
    upnp->Refuse("no router answered");
    natpmp->Refuse("no default gateway");
    MappingTimes times;
    times.retry = 50ms;
    Start(times);
    ASSERT_TRUE(SpinUntil([&] { return Is(State::Unavailable); }));
    EXPECT_EQ(mapper->Status().why, "UPnP-IGD: no router answered; NAT-PMP: no default gateway");

    // A router that starts offering it later is found on the next try.
    natpmp->Grant(Outside, 3600);
    ASSERT_TRUE(SpinUntil([&] { return Is(State::Mapped); }));
    EXPECT_EQ(mapper->Status().via, "NAT-PMP");
    EXPECT_GE(Count(*upnp, "map 8000 3600"), 2);
    mapper->Stop(5s);
    EXPECT_EQ(natpmp->Requests().back(), "unmap 8000");
    EXPECT_EQ(Count(*upnp, "unmap 8000"), 0) << "it never held one";
}

TEST_F(Mapper, TheMappingIsRenewedBeforeItsLeaseEndsAndSoughtAgainWhenLost) {
    upnp->Grant(Outside, 1); // renewed half a second on
    natpmp->Grant(Outside + 1, 3600);
    Start();
    ASSERT_TRUE(SpinUntil([&] { return Count(*upnp, "map 8000 3600") >= 3; }));
    EXPECT_EQ(mapper->Status().via, "UPnP-IGD");
    EXPECT_EQ(Count(*natpmp, "map 8000 3600"), 0) << "renewals go to the holder alone";

    // The router forgot it (it restarted): the next renewal fails, every protocol is asked
    // again from the first, and the one that maps now holds it.
    upnp->Refuse("the router refused (ConflictInMappingEntry)");
    ASSERT_TRUE(SpinUntil([&] { return Is(State::Mapped) && mapper->Status().via == "NAT-PMP"; }));
    EXPECT_EQ(mapper->Status().external, Outside + 1);
    mapper->Stop(5s);
    EXPECT_EQ(natpmp->Requests().back(), "unmap 8000");
    EXPECT_EQ(Count(*upnp, "unmap 8000"), 0);
}

TEST(RenewDelay, HalfTheLeaseOrTheRecheckForOneWithoutAnEnd) {
    struct Case {
        std::uint32_t lease;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {3600, 1800s}, {7200, 3600s}, {1, 500ms}, {0, 20min}, {4294967295u, 2147483647500ms},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RenewDelay(c.lease, 20min), c.delay) << c.lease;
}

// A router that does not answer holds up neither the start nor the end: the status says the
// routers are being asked, and Stop returns after its bound while the request still waits.
TEST_F(Mapper, ASlowRouterDelaysNothing) {
    upnp->Grant(Outside, 3600);
    upnp->Hold(true);
    Start();
    EXPECT_TRUE(Is(State::Searching));
    ASSERT_TRUE(SpinUntil([&] { return upnp->Waiting() == 1; }));
    mapper->Stop(50ms);
    EXPECT_EQ(upnp->Waiting(), 1) << "Stop did not wait for the router";
    EXPECT_TRUE(Is(State::Searching));
    mapper.reset();

    // Let go, the worker left behind finishes on its own: it removes what it got.
    upnp->Hold(false);
    ASSERT_TRUE(SpinUntil([&] { return Count(*upnp, "unmap 8000") == 1; }));
    EXPECT_TRUE(seen.size() == 1 && seen[0].state == State::Searching) << "nothing after Stop";
}

} // namespace
} // namespace vorela::net
