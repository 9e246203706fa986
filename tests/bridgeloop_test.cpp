// The browser's main loop while the real plugin is slow, hangs or crashes,
// in a real QtWebKit browser: the page's own timer goes on ticking (counted
// as the page's events, not timed) while the plugin starts slowly or hangs
// in a stream, the plugin then shows or its area says what happened, and
// reloading starts a new host. The recording test plugin is told by its
// embed's parameters where to be slow, hang or fail.
#include "tests/bridgeinbrowser.h"

using namespace kelvo;
using namespace kelvo::bridgetest;

namespace {

// The page's timer: `ticks` counts its runs.
const char kTicker[] = "<script>var ticks = 0; setInterval(function () { ticks++; }, 20);</script>";

class bridgeLoop : public bridgeToRecordingPlugin {
protected:
    bool logHas(const std::string& text) { return log().find(text) != std::string::npos; }
    // The page's timer count; -1 when the browser does not answer.
    long ticks()
    {
        const std::string answer = mBrowser.ask("js ticks", 10000);
        return answer.compare(0, 3, "js ") == 0 ? long(atof(answer.c_str() + 3)) : -1;
    }
};

TEST_F(bridgeLoop, PageRunsOnWhileThePluginTakesTwoSecondsToStartThenItShows)
{
    start();
    load(pageOf(std::string("<embed id=r type=\"application/x-kelvo-test\" width=300 height=200 "
                            "draw=30a050 on_new=\"hang:2\">") +
                kTicker));
    const box area = rect("r");
    ASSERT_GT(area.width, 0);
    // While the plugin is in its NPP_New, the area is the bridge's (it says
    // the plugin is starting) and the page's timer keeps running.
    long first = -1, last = -1;
    const bool shown = waitFor([&] {
        if (share(area, kGreen) > 0.9)
            return true;
        if (share(area, kFault) > 0.6 && !logHas("NPP_SetWindow")) {
            const long t = ticks();
            if (first < 0)
                first = t;
            last = t;
        }
        return false;
    });
    EXPECT_TRUE(shown) << "share " << share(area, kGreen) << "\n" << log();
    EXPECT_GE(first, 0) << "the starting plugin's area was never seen";
    EXPECT_GE(last - first, 5) << "the page's timer stood still while the plugin started";
    // The plugin got its window only after its NPP_New.
    const std::string l = log();
    ASSERT_NE(l.find("NPP_New inst=1"), std::string::npos) << l;
    EXPECT_LT(l.find("NPP_New inst=1"), l.find("NPP_SetWindow inst=1")) << l;
}

TEST_F(bridgeLoop, PluginThatMakesNoInstanceLeavesWordsInItsArea)
{
    start();
    load(pageOf("<embed id=r type=\"application/x-kelvo-test\" width=300 height=200 draw=30a050 "
                "newp=error:1>"));
    const box area = rect("r");
    EXPECT_TRUE(waitFor([&] { return statusHas("made no instance"); })) << status();
    // The bridge's colour, with its words (one short line) on it.
    EXPECT_TRUE(waitFor([&] {
        const double s = share(area, kFault);
        return s > 0.6 && s < 0.999;
    })) << "share "
        << share(area, kFault);
    EXPECT_FALSE(logHas("NPP_SetWindow")) << log();
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
}

TEST_F(bridgeLoop, HangWhileStreamingLeavesThePageRunningUntilTheDeadlineEndsTheHost)
{
    start();
    load(pageOf(std::string("<embed id=r type=\"application/x-kelvo-test\" src=\"doc.ksample\" width=300 "
                            "height=200 draw=30a050 hang_in=write>") +
                kTicker));
    const box area = rect("r");
    ASSERT_TRUE(waitFor([&] { return logHas("NPP_Write inst=1"); })) << log();
    const std::vector<pid_t> running = hosts();
    ASSERT_EQ(running.size(), 1u);
    // The plugin sleeps in NPP_Write: the page goes on until the hang
    // deadline (3 s) has the host killed; then the area says so.
    long first = -1, last = -1;
    EXPECT_TRUE(waitFor([&] {
        if (statusHas("plugin host ended"))
            return true;
        const long t = ticks();
        if (first < 0)
            first = t;
        last = t;
        return false;
    })) << status();
    EXPECT_GE(last - first, 5) << "the page's timer stood still while the plugin hung";
    EXPECT_TRUE(waitFor([&] { return shows(area, kFault); })) << "share " << share(area, kFault);
    EXPECT_TRUE(waitFor([&] { return hosts().empty() && kill(running[0], 0) != 0; }));
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
}

TEST_F(bridgeLoop, StreamThePluginWantsAsAFileReachesItAsAFile)
{
    // The browser is told "normal" at once; the file is the bridge's, in
    // the browser's TMPDIR, there while the plugin reads it (it takes a
    // second over it here) and gone after.
    struct {
        const char* stype;
        bool writes;                         // the plugin gets the data as it comes too
    } cases[] = {{"3", true}, {"4", false}}; // NP_ASFILE, NP_ASFILEONLY
    const std::string tmp = mHome.path("tmp");
    mkdir(tmp.c_str(), 0700);
    startBrowser({"KELVO_RECORD_LOG=" + logPath(), "TMPDIR=" + tmp});
    const std::string document = "a document for the bridge\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stype);
        load(pageOf(std::string("<embed type=\"application/x-kelvo-test\" src=\"doc.ksample\" width=200 "
                                "height=100 on_asfile=\"hang:1\" newstream_stype=") +
                    c.stype + ">"));
        ASSERT_TRUE(waitFor([&] { return logHas("NPP_StreamAsFile inst=1"); })) << log();
        const std::string l = log();
        const size_t at = l.find(" fname=", l.find("NPP_StreamAsFile inst=1")) + 7;
        const std::string file = l.substr(at, l.find_first_of(" \n", at) - at);
        EXPECT_EQ(file.compare(0, tmp.size() + 1, tmp + "/"), 0) << file;
        EXPECT_TRUE(waitFor([&] { return readFile(file) == document; })) << "\"" << readFile(file) << "\"";
        EXPECT_EQ(logHas("NPP_Write inst=1"), c.writes) << l;
        ASSERT_TRUE(waitFor([&] { return logHas("NPP_DestroyStream inst=1"); })) << log();
        EXPECT_TRUE(waitFor([&] { return access(file.c_str(), F_OK) != 0; })) << file << " is left";
        load("file://" + mHome.path("blank.html"));
        ASSERT_TRUE(waitFor([&] { return hosts().empty(); }));
        std::ofstream(logPath(), std::ios::trunc).flush();
    }
}

TEST_F(bridgeLoop, WhatThePluginLeavesOfAPieceIsOfferedToItAgainInOrder)
{
    // The plugin asks for 200 bytes at a time and takes at most 70 of each
    // piece: the bridge has told the browser it took the whole piece, and
    // offers the rest itself before anything newer, to the end.
    std::string document;
    for (int i = 0; i < 1000; ++i)
        document += char('a' + (i * 7) % 26);
    std::ofstream(mHome.path("long.ksample")) << document;
    start();
    load(pageOf("<embed type=\"application/x-kelvo-test\" src=\"long.ksample\" width=200 height=100 "
                "writeready=200 write_max=70>"));
    ASSERT_TRUE(waitFor([&] { return logHas("NPP_DestroyStream inst=1"); })) << log();
    // What the plugin took, piece by piece, in the order it got them.
    std::istringstream lines(log());
    std::string taken;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 17, "NPP_Write inst=1 ") != 0)
            continue;
        const size_t offsetAt = line.find(" offset="), dataAt = line.find(" data=");
        ASSERT_NE(offsetAt, std::string::npos) << line;
        ASSERT_NE(dataAt, std::string::npos) << line;
        const long offset = atol(line.c_str() + offsetAt + 8);
        const std::string data = line.substr(dataAt + 6, line.find(' ', dataAt + 6) - dataAt - 6);
        EXPECT_EQ(offset, long(taken.size())) << line;
        EXPECT_LE(data.size(), 200u) << line;
        taken += data.substr(0, 70);
    }
    EXPECT_EQ(taken, document);
    EXPECT_LT(log().rfind("NPP_Write inst=1"), log().find("NPP_DestroyStream inst=1"));
}

TEST_F(bridgeLoop, CrashWithTwoInstancesMarksBothAreasAndReloadRestartsBoth)
{
    startBrowser();
    load(page({kGreen, kBlue}, 200, 150));
    const box a = rect("e0"), b = rect("e1");
    ASSERT_TRUE(waitFor([&] { return shows(a, kGreen) && shows(b, kBlue); }))
        << share(a, kGreen) << " " << share(b, kBlue);
    const std::vector<pid_t> first = hosts();
    ASSERT_EQ(first.size(), 1u);
    kill(first[0], SIGSEGV);
    EXPECT_TRUE(waitFor([&] { return shows(a, kFault) && shows(b, kFault); }))
        << share(a, kFault) << " " << share(b, kFault);
    EXPECT_TRUE(statusHas("plugin host ended")) << status();
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    ASSERT_EQ(mBrowser.ask("reload"), "loaded ok");
    EXPECT_TRUE(waitFor([&] { return shows(a, kGreen) && shows(b, kBlue); }))
        << share(a, kGreen) << " " << share(b, kBlue);
    const std::vector<pid_t> second = hosts();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
}

} // namespace
