// The bridge in a browser without NPN_PluginThreadAsyncCall: nothing can
// wake the browser's main thread for the host, so the bridge serves the
// host from the calls the browser makes, NPP_HandleEvent and (where the
// browser has NPN_ScheduleTimer) a timer of its own. The browser here is
// this test: it loads the bridge with dlopen and a function table of its
// own, without the slot; the real plugin (the recording test plugin) runs
// in a real host and asks the browser for its user agent inside NPP_New.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "npapi/npapi.h"
#include "testing/eventually.h"
#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

const char kAgent[] = "BrowserWithoutAsyncCalls/1.0";

// What the browser's functions saw.
struct browserSide {
    Display* display = nullptr;
    void (*timer)(NPP, uint32_t) = nullptr;
    uint32_t timerInterval = 0;
    bool timerRepeats = false;
    int timersUnscheduled = 0;
};
browserSide gBrowser;

const char* userAgent(NPP)
{
    return kAgent;
}
void status(NPP, const char*) {}
NPError getValue(NPP, NPNVariable variable, void* value)
{
    if (variable == NPNVxDisplay) {
        *static_cast<Display**>(value) = gBrowser.display;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}
NPError setValue(NPP, NPPVariable, void*)
{
    return NPERR_NO_ERROR;
}
void invalidateRect(NPP, NPRect*) {}
uint32_t scheduleTimer(NPP, uint32_t interval, NPBool repeat, void (*timer)(NPP, uint32_t))
{
    gBrowser.timer = timer;
    gBrowser.timerInterval = interval;
    gBrowser.timerRepeats = repeat != 0;
    return 7;
}
void unscheduleTimer(NPP, uint32_t id)
{
    if (id == 7)
        ++gBrowser.timersUnscheduled;
}

// Runs `step` (what the browser's loop does) until `done` or 20 s.
bool loopUntil(const std::function<void()>& step, const std::function<bool()>& done)
{
    return eventually([&] { return done() || (step(), done()); }, 20000);
}

struct withoutAsyncCall {
    const char* name;
    bool timers; // the browser has NPN_ScheduleTimer
};

class bridgeWithoutAsyncCall : public ::testing::TestWithParam<withoutAsyncCall> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHome.made());
        ASSERT_TRUE(mX.start()) << mX.failure();
        gBrowser = browserSide();
        gBrowser.display = mX.display();
        const std::string install = "HOME=" + mHome.path() + " " + KELVO_BRIDGE_TOOL + " install " +
                                    KELVO_RECORDING_PLUGIN + " --into " + mHome.path("plugins") + " >/dev/null";
        ASSERT_EQ(system(install.c_str()), 0);
        // The host gets the browser's environment: the plugin's log, the X
        // server.
        setenv("XDG_CACHE_HOME", mHome.path("cache").c_str(), 1);
        setenv("KELVO_RECORD_LOG", mHome.path("record.log").c_str(), 1);
        setenv("DISPLAY", mX.name().c_str(), 1);
        mBridge =
            dlopen(mHome.path("plugins/libkelvobridge-recordingplugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(mBridge, nullptr) << dlerror();
    }
    void TearDown() override
    {
        // The library stays loaded, as a browser keeps it: its process-wide
        // tables live as long as it does.
        unsetenv("XDG_CACHE_HOME");
        unsetenv("KELVO_RECORD_LOG");
    }
    std::string log() { return readFile(mHome.path("record.log")); }

    scratchDirectory mHome{"kelvo-bridge-noasync"};
    privateXServer mX;
    void* mBridge = nullptr;
};

TEST_P(bridgeWithoutAsyncCall, HostIsServedFromTheBrowsersCalls)
{
    NPNetscapeFuncs table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.version = 26;
    table.uagent = userAgent;
    table.status = status;
    table.getvalue = getValue;
    table.setvalue = setValue;
    table.invalidaterect = invalidateRect;
    if (GetParam().timers) {
        table.scheduletimer = scheduleTimer;
        table.unscheduletimer = unscheduleTimer;
    }
    // (pluginthreadasynccall stays null.)
    NPPluginFuncs plugin;
    memset(&plugin, 0, sizeof plugin);
    plugin.size = sizeof plugin;
    auto initialize =
        reinterpret_cast<NPError (*)(NPNetscapeFuncs*, NPPluginFuncs*)>(dlsym(mBridge, "NP_Initialize"));
    auto shutdown = reinterpret_cast<NPError (*)()>(dlsym(mBridge, "NP_Shutdown"));
    ASSERT_TRUE(initialize && shutdown);
    ASSERT_EQ(initialize(&table, &plugin), NPERR_NO_ERROR);

    NPP_t npp{nullptr, nullptr};
    char mime[] = "application/x-kelvo-test";
    const char* names[] = {"type", "width", "height", "on_new"};
    const char* values[] = {mime, "100", "80", "uagent"};
    ASSERT_EQ(
        plugin.newp(mime, &npp, NP_EMBED, 4, const_cast<char**>(names), const_cast<char**>(values), nullptr),
        NPERR_NO_ERROR);
    // The plugin waits in its NPP_New for the answer; the browser's loop
    // gives the bridge a chance: an event, or the bridge's timer.
    if (GetParam().timers) {
        ASSERT_NE(gBrowser.timer, nullptr) << "no timer asked for";
        EXPECT_TRUE(gBrowser.timerRepeats);
        EXPECT_GT(gBrowser.timerInterval, 0u);
    } else {
        EXPECT_EQ(gBrowser.timer, nullptr);
    }
    auto step = [&] {
        if (GetParam().timers) {
            gBrowser.timer(&npp, 7);
        } else {
            XEvent motion;
            memset(&motion, 0, sizeof motion);
            motion.type = MotionNotify;
            motion.xmotion.display = mX.display();
            motion.xmotion.x = 10;
            motion.xmotion.y = 10;
            plugin.event(&npp, &motion);
        }
    };
    EXPECT_TRUE(loopUntil(step, [&] {
        return log().find(std::string("NPN_UAgent inst=1 result=") + kAgent) != std::string::npos;
    })) << log();
    // The answer let NPP_New return in the host, whose reply is served the
    // same way; then the instance goes, and with it the host.
    NPSavedData* saved = nullptr;
    EXPECT_EQ(plugin.destroy(&npp, &saved), NPERR_NO_ERROR);
    EXPECT_TRUE(loopUntil([] {}, [&] { return log().find("NPP_Destroy inst=1") != std::string::npos; }))
        << log();
    EXPECT_EQ(gBrowser.timersUnscheduled, GetParam().timers ? 1 : 0);
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(browsers, bridgeWithoutAsyncCall,
                         ::testing::Values(withoutAsyncCall{"EventsOnly", false},
                                           withoutAsyncCall{"WithTimers", true}),
                         [](const ::testing::TestParamInfo<withoutAsyncCall>& info) {
                             return info.param.name;
                         });

} // namespace
