// The bridge in a real QtWebKit browser (testing/bridgebrowser), on an X
// server of the test's own: the sample plugin installed with kelvo-bridge
// as a user would (into ~/.mozilla/plugins of a scratch home), a page with
// its embed, real input through XTest, pixels read back from the screen.
#include "tests/bridgeinbrowser.h"

using namespace kelvo;
using namespace kelvo::bridgetest;

namespace {

TEST_F(bridgeInBrowser, ShowsTheSamplePluginInThePageAndItsTypes)
{
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    ASSERT_GT(area.width, 0);
    EXPECT_TRUE(waitFor([&] { return shows(area, kGreen); })) << seenIn(area, kGreen);
    EXPECT_TRUE(waitFor([&] { return statusHas("26 bytes"); })) << status();
    // The real plugin's types, from its probe: the browser never loaded it.
    EXPECT_EQ(mBrowser.ask("js navigator.mimeTypes['application/x-kelvo-sample'] ? 'yes' : 'no'"), "js yes");
    EXPECT_EQ(mBrowser.ask("js navigator.mimeTypes['text/plain'] ? 'yes' : 'no'"), "js yes");
    // No scripting across the process boundary, and no harm in trying.
    EXPECT_EQ(mBrowser.ask("js typeof document.getElementById('e0').nothing"), "js undefined");
    EXPECT_EQ(mBrowser.ask("js (function(){try{document.getElementById('e0').play();return 'called'}"
                           "catch(e){return 'refused'}})()"),
              "js refused");
    EXPECT_EQ(hosts().size(), 1u);
}

TEST_F(bridgeInBrowser, RealClicksAreCountedAndKeysReported)
{
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen); }));
    click(area.x + 100, area.y + 100);
    click(area.x + 150, area.y + 120);
    EXPECT_TRUE(waitFor([&] { return statusHas("2 clicks"); })) << status();
    key(XK_a);
    EXPECT_TRUE(waitFor([&] { return statusHas("last key a"); })) << status();
    // Shift reaches the plugin with the key.
    Display* d = mX.display();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), True, 0);
    key(XK_b);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), False, 0);
    XFlush(d);
    EXPECT_TRUE(waitFor([&] { return statusHas("last key B"); })) << status();
}

TEST_F(bridgeInBrowser, PluginsUrlRequestIsFetchedByTheBrowserAndStreamedBack)
{
    // The sample plugin follows its href on a click, through
    // NPN_GetURLNotify; the browser fetches the file and streams it back.
    const std::string more(57, 'm');
    std::ofstream(mHome.path("more.ksample")) << more;
    const std::string path = mHome.path("href.html");
    std::ofstream(path) << "<html><body style=\"margin:0\"><embed id=e0 type=\"application/x-kelvo-sample\" "
                           "src=\"doc.ksample\" href=\"more.ksample\" width=300 height=200 "
                           "bgcolor=\"#30a050\"></body></html>\n";
    startBrowser();
    load("file://" + path);
    const box area = rect("e0");
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen) && statusHas("26 bytes"); })) << status();
    click(area.x + 100, area.y + 100);
    EXPECT_TRUE(waitFor([&] { return statusHas("57 bytes, 1 click"); })) << status();
}

TEST_F(bridgeInBrowser, KeyboardFocusGoesBothWays)
{
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0"), text = rect("field");
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen); }));
    // Before any click into the plugin the page keeps its keys.
    click(text.x + 20, text.y + 10);
    key(XK_q);
    ASSERT_TRUE(waitFor([&] { return field() == "js q"; })) << field();
    // A click into the plugin: its keys from now on.
    click(area.x + 50, area.y + 50);
    ASSERT_TRUE(waitFor([&] { return statusHas("1 click"); })) << status();
    key(XK_w);
    EXPECT_TRUE(waitFor([&] { return statusHas("last key w"); })) << status();
    // Escape hands the keys back to the browser: the plugin sees no more.
    key(XK_Escape);
    key(XK_x);
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    EXPECT_TRUE(statusHas("last key w")) << status();
    // A click outside: the page's field gets the keys again.
    click(text.x + 20, text.y + 10);
    key(XK_e);
    EXPECT_TRUE(waitFor([&] { return field() == "js qe"; })) << field();
    EXPECT_TRUE(statusHas("last key w")) << status();
}

TEST_F(bridgeInBrowser, CrashedHostLeavesTheBrowserRunningAndReloadStartsAnother)
{
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen); }));
    const std::vector<pid_t> first = hosts();
    ASSERT_EQ(first.size(), 1u);
    // (A sanitizer build's host reports the signal and exits instead.)
    kill(first[0], SIGSEGV);
    EXPECT_TRUE(waitFor([&] { return statusHas("plugin host ended"); })) << status();
    // The bridge's own drawing: its background, with the words on it.
    EXPECT_TRUE(waitFor([&] { return shows(area, kFault); })) << "share " << share(area, kFault);
    EXPECT_TRUE(mBrowser.running());
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    ASSERT_EQ(mBrowser.ask("reload"), "loaded ok");
    EXPECT_TRUE(waitFor([&] { return shows(area, kGreen); })) << seenIn(area, kGreen);
    const std::vector<pid_t> second = hosts();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
}

TEST_F(bridgeInBrowser, TwoInstancesShareOneHostAndNavigationAwayEndsIt)
{
    startBrowser();
    load(page({kGreen, kBlue}, 200, 150));
    const box a = rect("e0"), b = rect("e1");
    EXPECT_TRUE(waitFor([&] { return shows(a, kGreen) && shows(b, kBlue); }))
        << share(a, kGreen) << " " << share(b, kBlue);
    const std::vector<pid_t> running = hosts();
    ASSERT_EQ(running.size(), 1u);
    load("file://" + mHome.path("blank.html"));
    EXPECT_TRUE(waitFor([&] { return hosts().empty() && kill(running[0], 0) != 0; }))
        << hosts().size() << " host(s) left";
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
}

TEST_F(bridgeInBrowser, HungHostHoldsTheBrowserOnlyUntilTheDeadline)
{
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    ASSERT_TRUE(waitFor([&] { return shows(area, kGreen); }));
    const std::vector<pid_t> running = hosts();
    ASSERT_EQ(running.size(), 1u);
    // A host that answers nothing any more; leaving the page waits for its
    // answer to the destroy, up to the deadline, then kills it.
    kill(running[0], SIGSTOP);
    load("file://" + mHome.path("blank.html"));
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    EXPECT_TRUE(waitFor([&] { return hosts().empty() && kill(running[0], 0) != 0; }))
        << hosts().size() << " host(s) left";
    // The next page gets a fresh host.
    load(page({kGreen}));
    EXPECT_TRUE(waitFor([&] { return shows(area, kGreen); })) << seenIn(area, kGreen);
}

TEST_F(bridgeInBrowser, ResizedEmbedIsDrawnAtItsNewSize)
{
    startBrowser();
    load(page({kGreen}));
    const box small = rect("e0");
    ASSERT_TRUE(waitFor([&] { return shows(small, kGreen); }));
    ASSERT_EQ(
        mBrowser.ask(
            "js document.getElementById('e0').width = 420; document.getElementById('e0').height = 260; 1"),
        "js 1.0");
    box large;
    ASSERT_TRUE(waitFor([&] {
        large = rect("e0");
        return large.width == 420 && large.height == 260;
    }));
    // The part beyond the old size is the plugin's too.
    const box grown{large.x + small.width, large.y, large.width - small.width, large.height};
    EXPECT_TRUE(waitFor([&] { return share(grown, kGreen) > 0.9; })) << "share " << share(grown, kGreen);
    // Clicks land at their place in the larger window.
    click(large.x + 400, large.y + 240);
    EXPECT_TRUE(waitFor([&] { return statusHas("1 click"); })) << status();
}

TEST_F(bridgeInBrowser, ScrolledPageShowsThePluginWhereItIsNow)
{
    const std::string path = mHome.path("tall.html");
    std::ofstream(path) << "<html><body style=\"margin:0\"><div style=\"height:300px\"></div>"
                           "<embed id=e0 type=\"application/x-kelvo-sample\" src=\"doc.ksample\" width=300 "
                           "height=200 bgcolor=\"#30a050\"><div style=\"height:2000px\"></div></body></html>\n";
    startBrowser();
    load("file://" + path);
    ASSERT_TRUE(waitFor([&] { return shows(rect("e0"), kGreen); }));
    // Half of the plugin scrolled out at the top: the rest, at its new
    // place, is still the plugin's drawing, and clicks there reach it.
    ASSERT_EQ(mBrowser.ask("js window.scrollTo(0, 400); window.scrollY"), "js 400.0");
    const box moved = rect("e0");
    ASSERT_EQ(moved.y, -100);
    const box visible{moved.x, 0, moved.width, moved.height + moved.y};
    EXPECT_TRUE(waitFor([&] { return share(visible, kGreen) > 0.6; })) << "share " << share(visible, kGreen);
    click(visible.x + 100, visible.y + 50);
    EXPECT_TRUE(waitFor([&] { return statusHas("1 click"); })) << status();
}

TEST_F(bridgeInBrowser, ThirtyTwoBitPluginRunsThroughTheBridge)
{
    const std::string plugin = KELVO_I386_SAMPLE_PLUGIN;
    if (std::string(KELVO_I386_HOST_PATH).empty() || access(KELVO_I386_HOST_PATH, X_OK) != 0 ||
        access(plugin.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the 32-bit host build is not there";
    // Installed over the native plugin's bridge of the same name.
    std::string out;
    ASSERT_EQ(run({KELVO_BRIDGE_TOOL, "install", plugin}, {"HOME=" + mHome.path()}, &out), 0) << out;
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    EXPECT_TRUE(waitFor([&] { return shows(area, kGreen); })) << seenIn(area, kGreen);
    click(area.x + 100, area.y + 100);
    EXPECT_TRUE(waitFor([&] { return statusHas("1 click"); })) << status();
    const std::vector<pid_t> running = hosts();
    ASSERT_EQ(running.size(), 1u);
    char exe[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(running[0]) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_NE(std::string(exe).find("/i386/"), std::string::npos) << exe;
}

TEST_F(bridgeInBrowser, PluginThatAnimatesOnATimerShowsNewFrames)
{
    std::string out;
    ASSERT_EQ(run({KELVO_BRIDGE_TOOL, "install", KELVO_ANIMATOR_PLUGIN}, {"HOME=" + mHome.path()}, &out), 0)
        << out;
    const std::string path = mHome.path("animated.html");
    std::ofstream(path) << "<html><body style=\"margin:0\"><embed id=a type=\"application/x-kelvo-animator\" "
                           "width=200 height=150 interval_ms=50></body></html>\n";
    startBrowser();
    load("file://" + path);
    const box area = rect("a");
    ASSERT_GT(area.width, 0);
    // Every colour of the animator's palette fills the area in turn, with
    // nothing done to the page meanwhile.
    const unsigned long palette[4] = {0xff4040, 0x40c040, 0x4040ff, 0xe0e040};
    bool seen[4] = {false, false, false, false};
    EXPECT_TRUE(waitFor([&] {
        for (int i = 0; i < 4; ++i)
            seen[i] = seen[i] || share(area, palette[i]) > 0.95;
        return seen[0] && seen[1] && seen[2] && seen[3];
    })) << seen[0]
        << seen[1] << seen[2] << seen[3] << ", the bridge's " << share(area, kFault) << "; " << status();
}

TEST_F(bridgeInBrowser, AnimationGoesOnWhenAnotherInstanceIsRemoved)
{
    std::string out;
    ASSERT_EQ(run({KELVO_BRIDGE_TOOL, "install", KELVO_ANIMATOR_PLUGIN}, {"HOME=" + mHome.path()}, &out), 0)
        << out;
    const std::string path = mHome.path("two-animated.html");
    std::ofstream(path)
        << "<html><body style=\"margin:0\">"
           "<embed id=a type=\"application/x-kelvo-animator\" width=200 height=150 interval_ms=50>"
           "<embed id=b type=\"application/x-kelvo-animator\" width=200 height=150 interval_ms=50>"
           "</body></html>\n";
    startBrowser();
    load("file://" + path);
    const box first = rect("a");
    const unsigned long palette[4] = {0xff4040, 0x40c040, 0x4040ff, 0xe0e040};
    auto cycles = [&](const box& area) {
        bool seen[4] = {false, false, false, false};
        const bool all = waitFor([&] {
            for (int i = 0; i < 4; ++i)
                seen[i] = seen[i] || share(area, palette[i]) > 0.95;
            return seen[0] && seen[1] && seen[2] && seen[3];
        });
        if (!all)
            ADD_FAILURE() << seen[0] << seen[1] << seen[2] << seen[3] << " " << seenIn(area, palette[0]);
        return all;
    };
    ASSERT_TRUE(cycles(first));
    ASSERT_TRUE(cycles(rect("b")));
    // The instance goes; the one left still wakes the browser for its frames.
    ASSERT_EQ(mBrowser.ask("js document.getElementById('b').remove(); document.embeds.length"), "js 1.0");
    EXPECT_TRUE(cycles(first));
}

TEST_F(bridgeInBrowser, InstalledTreeAsAUserHasIt)
{
    // This build installed into a prefix of the test's own; its kelvo-bridge
    // puts its own bridge in the default folder, naming its own host.
    const std::string prefix = mHome.path("prefix");
    std::string out;
    ASSERT_EQ(run({"/usr/bin/env", "cmake", "--install", KELVO_BINARY_DIR, "--prefix", prefix}, {}, &out), 0)
        << out;
    const std::string tool = prefix + "/bin/kelvo-bridge";
    std::string plugin;
    ASSERT_EQ(run({"/usr/bin/find", prefix, "-name", "libkelvosampleplugin.so"}, {}, &plugin), 0);
    plugin = plugin.substr(0, plugin.find('\n'));
    ASSERT_FALSE(plugin.empty());
    out.clear();
    ASSERT_EQ(run({tool, "install", plugin}, {"HOME=" + mHome.path()}, &out), 0) << out;
    const std::string text = readFile(mHome.path(".mozilla/plugins/libkelvobridge-kelvosampleplugin.so.kelvo"));
    EXPECT_NE(text.find("host " + prefix + "/libexec/kelvo/kelvomotifwrapper\n"), std::string::npos) << text;
    startBrowser();
    load(page({kGreen}));
    const box area = rect("e0");
    EXPECT_TRUE(waitFor([&] { return shows(area, kGreen); })) << seenIn(area, kGreen);
    out.clear();
    ASSERT_EQ(run({tool, "list"}, {"HOME=" + mHome.path()}, &out), 0);
    EXPECT_NE(out.find("libkelvobridge-kelvosampleplugin.so -> " + plugin), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(run({tool, "remove", plugin}, {"HOME=" + mHome.path()}, &out), 0) << out;
    EXPECT_NE(access(mHome.path(".mozilla/plugins/libkelvobridge-kelvosampleplugin.so").c_str(), F_OK), 0);
}

} // namespace
