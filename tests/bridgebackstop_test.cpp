// What the bridge passes on arrives through its wake-ups, in a real
// QtWebKit browser: the watcher's once-a-second look is a backstop, and
// reports (KELVO_BRIDGE_BACKSTOP_LOG) each time it finds a message or an X
// event that had been read into memory and that no wake-up had asked the
// browser to serve. Each click into the sample plugin makes the host redraw
// (damage on the bridge's display) and set the status line (a host
// request); the test waits for both (the plugin's mark at the click, the
// count on the status line), one click at a time, so that what a lost
// wake-up held back could only have come with the look.
#include "bridgeinbrowser.h"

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

} // namespace
