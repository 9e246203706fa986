// A plugin that writes past the plugin table NP_Initialize hands it: the
// table-overrun test plugin clears, as plugins built against headers one slot
// shorter have been seen to, a few bytes some 160 tables past the table's
// start (element-indexed instead of byte-indexed). The host and the probe
// keep zeroed room of their own behind the table, so the write lands there
// and both go on as if nothing had happened. On every host build: the sizes
// follow the host's pointer width.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelvo/pluginprobe.h"
#include "npapi/npapi.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"
#include "testing/xserverhold.h"

using namespace kelvo;

namespace {

const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// The plugin table of the host's build: size and version take one pointer's
// room, then 20 slots; the plugin's own table has one slot less.
const long long kPointer = KELVO_HOST_POINTER_BYTES;
const long long kAnnounced = 21 * kPointer; // 168 on x86_64, 84 on i386
const long long kOwn = 20 * kPointer;       // 160, 80
// Where the plugin's write begins and how much it clears.
const long long kClearOffset = kOwn * kOwn; // 25600, 6400
const long long kClearBytes = kAnnounced - kOwn;

// The plugin's log says it was given the whole later table, wrote where it
// does in the field, into zeroed room, and went on.
void expectTheClearPastTheTable(recordingLog& log)
{
    const auto init = log.first("NP_Initialize");
    ASSERT_TRUE(init.has_value()) << "NP_Initialize was not called";
    EXPECT_EQ(init->num("plugin_size"), kAnnounced) << init->line;
    EXPECT_EQ(init->num("own_size"), kOwn) << init->line;
    const auto clear = log.first("clear");
    ASSERT_TRUE(clear.has_value()) << "the plugin did not write past its table";
    EXPECT_EQ(clear->num("offset"), kClearOffset) << clear->line;
    EXPECT_EQ(clear->num("bytes"), kClearBytes) << clear->line;
    const auto cleared = log.first("cleared");
    ASSERT_TRUE(cleared.has_value()) << "the write past the table did not return";
    EXPECT_EQ(cleared->num("was_zero"), 1) << "the write did not land in zeroed room";
}

nppSetWindowRequest windowFor(uint16_t id)
{
    nppSetWindowRequest w;
    w.instanceId = id;
    w.window = 0x0badf00d; // unknown to the X server: the error is ignored
    w.width = 120;
    w.height = 90;
    return w;
}

// The host survives NP_Initialize, and the plugin it then holds makes,
// sizes and destroys instances through the table it filled in; the host
// ends cleanly (under the sanitizer build: no memory error, no leak).
TEST(TableOverrun, TheHostSurvivesTheClearAndItsInstancesWork)
{
    hostSession s;
    s.launch().pluginPath = KELVO_TABLEOVERRUN_PLUGIN;
    ASSERT_TRUE(startHost(s));
    browserConnection& b = s.connection();
    ASSERT_EQ(b.roundTrip(), callStatus::ok) << "the host did not survive NP_Initialize";
    expectTheClearPastTheTable(s.log());

    const uint16_t ids[] = {1, 2};
    for (uint16_t id : ids) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(createInstance(b, id));
        NPError error = 1;
        ASSERT_EQ(b.nppSetWindow(windowFor(id), &error), callStatus::ok);
        EXPECT_EQ(error, NPERR_NO_ERROR);
    }
    byteVector saved;
    ASSERT_EQ(b.nppDestroy(1, &saved), callStatus::ok);
    ASSERT_EQ(b.roundTrip(), callStatus::ok);

    recordingLog& log = s.log();
    EXPECT_EQ(log.count("NPP_New"), 2u);
    const std::vector<logRecord> windows = log.events("NPP_SetWindow");
    ASSERT_EQ(windows.size(), 2u);
    for (const logRecord& w : windows) {
        EXPECT_GT(w.num("window"), 0) << w.line;
        EXPECT_EQ(w.num("width"), 120) << w.line;
        EXPECT_EQ(w.num("height"), 90) << w.line;
    }
    EXPECT_EQ(log.count("NPP_Destroy"), 1u);

    expectCleanQuit(s);
    recordingLog& ended = s.log();
    EXPECT_EQ(ended.count("NPP_Destroy"), 2u) << "the remaining instance was not destroyed at the quit";
    EXPECT_EQ(ended.count("NP_Shutdown"), 1u);
}

// The probe hands NP_Initialize the later table too: the same write must
// land in room of its own, and the library is judged loadable. Without that
// room what the write meets lies on the probe's stack and depends on where
// the stack was placed, so a few fresh probes are asked.
TEST(TableOverrun, TheProbeSurvivesTheClearAndCallsTheLibraryLoadable)
{
    scratchDirectory dir("tableoverrun-probe");
    ASSERT_TRUE(dir.made());
    // The native probe; for a 32-bit plugin it hands over to the one of
    // that code beside the 32-bit host.
    pluginProbe probe(KELVO_PROBE_PATH);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const std::string logPath = dir.path("log" + std::to_string(run));
        setenv("KELVO_RECORD_LOG", logPath.c_str(), 1);
        const loadVerdict v = probe.check(KELVO_TABLEOVERRUN_PLUGIN);
        unsetenv("KELVO_RECORD_LOG");
        EXPECT_TRUE(v.ok()) << v.describe();
        recordingLog log(logPath);
        log.reload();
        expectTheClearPastTheTable(log);
        EXPECT_EQ(log.eventNames(),
                  (std::vector<std::string>{"NP_Initialize", "clear", "cleared", "NP_Shutdown"}));
    }
}

#if KELVO_HOST_POINTER_BYTES == __SIZEOF_POINTER__
// What makes the cases above mean something: loaded here, into a table
// with a marked buffer behind it, the plugin clears exactly the announced
// surplus at its own size squared, and nothing else outside its own table;
// a table too short for it is refused and left alone.
TEST(TableOverrunPlugin, ClearsTheSurplusItsOwnSizeSquaredPastTheTable)
{
    void* library = dlopen(KELVO_TABLEOVERRUN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    auto shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    ASSERT_TRUE(initialize && shutdown);
    const unsigned char kMark = 0xa5;
    const struct {
        const char* name;
        long long size;
        NPError expected;
        long long clearedBytes; // at kClearOffset
    } cases[] = {
        {"the later table", kAnnounced, NPERR_NO_ERROR, kClearBytes},
        {"two slots more than its own", kOwn + 2 * kPointer, NPERR_NO_ERROR, 2 * kPointer},
        {"exactly its own", kOwn, NPERR_NO_ERROR, 0},
        {"one slot short", kOwn - kPointer, NPERR_INVALID_FUNCTABLE_ERROR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> memory(static_cast<size_t>(kClearOffset + 4 * kAnnounced), kMark);
        NPPluginFuncs* table = reinterpret_cast<NPPluginFuncs*>(memory.data());
        NPNetscapeFuncs browser;
        memset(&browser, 0, sizeof browser);
        browser.size = sizeof browser;
        table->size = static_cast<uint16_t>(c.size);
        const NPError result = initialize(&browser, table);
        EXPECT_EQ(result, c.expected);
        // Its own table is the plugin's to fill; only a refusal leaves it.
        const size_t ownEnd = result == NPERR_NO_ERROR ? static_cast<size_t>(kOwn) : sizeof table->size;
        size_t zeroed = 0, changed = 0;
        for (size_t i = ownEnd; i < memory.size(); ++i) {
            const bool inClear = i >= static_cast<size_t>(kClearOffset) &&
                                 i < static_cast<size_t>(kClearOffset + c.clearedBytes);
            if (inClear && memory[i] == 0)
                ++zeroed;
            else if (!inClear && memory[i] != kMark)
                ++changed;
        }
        EXPECT_EQ(zeroed, static_cast<size_t>(c.clearedBytes));
        EXPECT_EQ(changed, 0u) << "bytes written outside the plugin's table and the clear";
        if (result == NPERR_NO_ERROR) {
            EXPECT_NE(table->newp, nullptr);
            shutdown();
        }
    }
    dlclose(library);
}
#endif

} // namespace
