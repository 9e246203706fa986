// What the bridge passes on arrives through its wake-ups, in a real
// QtWebKit browser: the watcher's once-a-second look is a backstop, and
// reports (KELVO_BRIDGE_BACKSTOP_LOG) each time it finds a message or an X
// event that had been read into memory and that no wake-up had asked the
// browser to serve. Each click into the sample plugin makes the host redraw
// (damage on the bridge's display) and set the status line (a host
// request); the test waits for both (the plugin's mark at the click, the
// count on the status line), one click at a time, so that what a lost
// wake-up held back could only have come with the look.
#include "tests/bridgeinbrowser.h"

using namespace kelvo;
using namespace kelvo::bridgetest;

namespace {

class bridgeBackstop : public bridgeInBrowser {
protected:
    std::string logPath() { return mHome.path("backstop.log"); }
};

TEST_F(bridgeBackstop, ClicksRedrawAndStatusArriveWithoutTheLook)
{
    startBrowser({"KELVO_BRIDGE_BACKSTOP_LOG=" + logPath()});
    load(page({kGreen}));
    const box area = rect("e0");
    ASSERT_GT(area.width, 0);
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen) && statusHas("26 bytes"); })) << seenIn(area, kGreen);
    const unsigned long marker = 0xd02020; // the sample plugin's mark where it was clicked
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        box spot;
        spot.x = area.x + 30 * k - 2;
        spot.y = area.y + 120 - 2;
        spot.width = spot.height = 5;
        ASSERT_LT(share(spot, marker), 0.1);
        click(spot.x + 2, spot.y + 2);
        const std::string clicks = std::to_string(k) + (k == 1 ? " click" : " clicks");
        ASSERT_TRUE(waitFor([&] { return statusHas(clicks); })) << status();
        ASSERT_TRUE(waitFor([&] { return share(spot, marker) > 0.25; })) << seenIn(spot, marker);
        EXPECT_EQ(readFile(logPath()), "") << "after click " << k;
    }
}

// Two animators on one host, each frame drawn (damage) and put on the
// status line (a host request); the instance whose NPP the host's wake-ups
// go with is removed while the browser's main thread is busy (a script
// that runs for a while first), so that a wake-up the watcher has just
// posted with it lies in the browser's queue when it goes, and the browser
// drops it. The other one's frames must go on without a wake-up lost.
TEST_F(bridgeBackstop, RemovingTheInstanceThatCarriesTheWakeUpsLosesNone)
{
    install(KELVO_ANIMATOR_PLUGIN);
    startBrowser({"KELVO_BRIDGE_BACKSTOP_LOG=" + logPath()});
    const std::string animator =
        "type=\"application/x-kelvo-animator\" width=100 height=80 interval_ms=5 status_every=1";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        load(pageOf("<embed id=a " + animator + "><embed id=b " + animator + ">"));
        auto frame = [&] {
            const std::string s = status();
            const size_t at = s.find("frame ");
            return at == std::string::npos ? -1L : atol(s.c_str() + at + 6);
        };
        ASSERT_TRUE(waitFor([&] { return frame() > 20; })) << status();
        ASSERT_EQ(mBrowser.ask("js var t = Date.now(); while (Date.now() - t < 100) {} "
                               "document.getElementById('a').remove(); document.embeds.length"),
                  "js 1.0");
        const long after = frame();
        ASSERT_TRUE(waitFor([&] { return frame() > after + 20; })) << status();
        EXPECT_EQ(readFile(logPath()), "");
    }
}

} // namespace
