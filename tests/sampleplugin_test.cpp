// The shipped sample plugin, loaded with dlopen and driven in-process: the
// test plays the browser (it fills the browser-function table and records
// what the plugin calls) and the toolkit (its own Xt application context and
// Core widget carry the plugin's window). What the plugin draws is read back
// with XGetImage.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

// Before the X headers, whose macros (None, Bool, Status) break it.
#include <gtest/gtest.h>

#include <X11/Intrinsic.h>
#include <X11/IntrinsicP.h> // XtResizeWidget: we play the host's toolkit here
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "npapi/npapi.h"

namespace {

// --- The library -------------------------------------------------------------

struct SampleLibrary {
    void* handle = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    const char* (*mimeDescription)() = nullptr;
    NPError (*getValue)(void*, NPPVariable, void*) = nullptr;
};

// The lambda runs once, on the first call, and its result stays in a function-local static. The
// tests share this one loaded copy and never unload it, so the entry points stay valid until the
// process ends.
const SampleLibrary& library()
{
    static SampleLibrary lib = [] {
        SampleLibrary l;
        // RTLD_NOW resolves the plugin's undefined symbols at load time, so a missing one makes
        // dlopen fail here and not in the middle of a test. RTLD_LOCAL keeps the plugin's own
        // symbols out of the lookup for libraries loaded later.
        l.handle = dlopen(KELVO_SAMPLE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle)
            return l;
        // A symbol the library does not export comes back as null and is stored as such;
        // REQUIRE_LIBRARY rejects it before a test calls it.
        l.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(l.handle, "NP_Initialize"));
        l.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(l.handle, "NP_Shutdown"));
        l.mimeDescription = reinterpret_cast<const char* (*)()>(dlsym(l.handle, "NP_GetMIMEDescription"));
        l.getValue = reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(dlsym(l.handle, "NP_GetValue"));
        return l;
    }();
    return lib;
}

// A macro, because a fatal gtest assertion only returns from the function it stands in. Expanded
// in a test body it ends that test; inside a helper it would end just the helper, and the test
// would go on to call null pointers.
#define REQUIRE_LIBRARY() \
    do { \
        const SampleLibrary& lib_ = library(); \
        ASSERT_NE(lib_.handle, nullptr) << dlerror(); \
        ASSERT_TRUE(lib_.initialize&& lib_.shutdown&& lib_.mimeDescription&& lib_.getValue) \
            << "missing entry point"; \
    } while (0)

// --- The browser side --------------------------------------------------------

struct UrlRequest {
    NPP npp;
    std::string url;
    // A std::string cannot hold null, so this flag keeps "no target passed" apart from an empty
    // target.
    bool hasTarget;
    std::string target;
    void* notifyData;
};

// State shared between the tests and the browser-function table: the tests set what the plugin is
// told, and the table's functions note what the plugin asks for.
struct BrowserRecord {
    Display* display = nullptr;
    XtAppContext app = nullptr;
    bool refuseAppContext = false;
    // The plugin receives this string's c_str(), which stays valid only until the string is
    // assigned again. Tests that vary it do so before they create the instance.
    std::string userAgent = "SamplePluginTest/1.0";
    std::vector<std::string> statuses;
    std::vector<UrlRequest> requests;
    int userAgentCalls = 0;
    int unexpectedCalls = 0; // slots the sample has no business calling
};

// Global because the table holds plain C function pointers: its lambdas can capture nothing and
// need a fixed place for their records. The window fixture replaces it with a fresh record in
// SetUp.
BrowserRecord g_browser;

// Writes through `value` only when it returns success. A variable other than the two handled here
// gets an error and leaves the caller's storage as it was.
NPError hostGetValue(NPP, NPNVariable variable, void* value)
{
    switch (variable) {
    case NPNVxDisplay: *static_cast<Display**>(value) = g_browser.display; return NPERR_NO_ERROR;
    case NPNVxtAppContext:
        if (g_browser.refuseAppContext)
            return NPERR_GENERIC_ERROR;
        *static_cast<XtAppContext*>(value) = g_browser.app;
        return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

NPNetscapeFuncs browserTable()
{
    NPNetscapeFuncs t;
    // Zeroing first leaves every slot that is not assigned below null instead of random.
    memset(&t, 0, sizeof t);
    t.size = sizeof t;
    // The major version sits in the high byte and the minor in the low one, so this is major 0,
    // minor 11, stored as 11.
    t.version = (0 << 8) | 11;
    // Slots that count an unexpected call also return a failure, so a plugin that uses one gets
    // nothing to work with. The count matters only in tests that compare unexpectedCalls with 0.
    t.geturl = [](NPP, const char*, const char*) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    t.posturl = [](NPP, const char*, const char*, uint32_t, const char*, NPBool) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    t.requestread = [](NPStream*, NPByteRange*) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    t.newstream = [](NPP, NPMIMEType, const char*, NPStream**) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    // The result of a write is a byte count, so failure is a negative number here and not an
    // NPError.
    t.write = [](NPP, NPStream*, int32_t, void*) -> int32_t {
        ++g_browser.unexpectedCalls;
        return -1;
    };
    t.destroystream = [](NPP, NPStream*, NPReason) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    // The text is copied, so the plugin may reuse its buffer at once. It must not be null, as a
    // std::string is built from it.
    t.status = [](NPP, const char* message) { g_browser.statuses.push_back(message); };
    t.uagent = [](NPP) -> const char* {
        ++g_browser.userAgentCalls;
        return g_browser.userAgent.c_str();
    };
    t.memalloc = [](uint32_t size) -> void* { return malloc(size); };
    t.memfree = [](void* p) { free(p); };
    t.memflush = [](uint32_t) -> uint32_t { return 0; };
    t.reloadplugins = [](NPBool) { ++g_browser.unexpectedCalls; };
    t.getJavaEnv = []() -> JRIEnv* { return nullptr; };
    t.getJavaPeer = [](NPP) -> void* { return nullptr; };
    // Records the request and reports success, but fetches nothing and does not call
    // NPP_URLNotify. A test that wants the completion has to call urlnotify itself with the stored
    // notifyData.
    t.geturlnotify = [](NPP npp, const char* url, const char* target, void* data) -> NPError {
        g_browser.requests.push_back(
            UrlRequest{npp, url ? url : "", target != nullptr, target ? target : "", data});
        return NPERR_NO_ERROR;
    };
    t.posturlnotify = [](NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) -> NPError {
        ++g_browser.unexpectedCalls;
        return NPERR_GENERIC_ERROR;
    };
    t.getvalue = hostGetValue;
    // Fails without touching the unexpected-call count.
    t.setvalue = [](NPP, NPPVariable, void*) -> NPError { return NPERR_GENERIC_ERROR; };
    t.invalidaterect = [](NPP, NPRect*) { ++g_browser.unexpectedCalls; };
    t.invalidateregion = [](NPP, NPRegion) { ++g_browser.unexpectedCalls; };
    t.forceredraw = [](NPP) { ++g_browser.unexpectedCalls; };
    return t;
}

// A copy of the browser table of which exactly `size` bytes are readable: a
// plugin that reads past what the host announced faults here.
class GuardedTable {
public:
    // Maps two pages, makes the second one inaccessible and places the table so that its readable
    // part ends exactly at the border. If mmap fails, get() returns null, which the caller has to
    // check.
    explicit GuardedTable(size_t size)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base_ = static_cast<char*>(p);
        mprotect(base_ + page_, page_, PROT_NONE);
        // The size and version fields are always readable, and the table
        // stays pointer-aligned (at most 7 bytes more than announced).
        size_t readable = size < 8 ? 8 : (size + 7) / 8 * 8;
        // Counted back from the page border. A size of 0 gives 8 readable bytes, and a size of 9
        // gives (9 + 7) / 8 * 8 = 16. The readable part must fit in one page, or the table would
        // start before the mapping.
        table_ = reinterpret_cast<NPNetscapeFuncs*>(base_ + page_ - readable);
        NPNetscapeFuncs full = browserTable();
        // Copies the smaller of the two lengths. When the announced size exceeds the real
        // structure, the extra bytes keep the zeros of the fresh anonymous mapping, so a longer
        // table shows null slots at its end.
        memcpy(table_, &full, readable < sizeof full ? readable : sizeof full);
        // Has to follow the copy, which brings along the size of the full table.
        table_->size = static_cast<uint16_t>(size);
    }
    ~GuardedTable()
    {
        if (base_)
            munmap(base_, 2 * page_);
    }
    // A copy would hold the same base_ and unmap the pages a second time.
    GuardedTable(const GuardedTable&) = delete;
    GuardedTable& operator=(const GuardedTable&) = delete;
    NPNetscapeFuncs* get() { return table_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    NPNetscapeFuncs* table_ = nullptr;
};

// Number of bytes from the start of the plugin table through the setvalue slot. Members after it
// must stay untouched by the plugin.
const size_t kClassicPluginFuncs = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);
// Number of bytes from the start of the browser table through the getvalue slot. The cases below
// expect this to be the smallest size the plugin accepts; one byte less is refused.
const size_t kPastGetValue = offsetof(NPNetscapeFuncs, getvalue) + sizeof(void*);

// --- Entry points, no display needed -----------------------------------------

TEST(SamplePluginEntry, ChecksSizeAndMajorVersionOfTheBrowserTable)
{
    REQUIRE_LIBRARY();
    struct Case {
        size_t size;
        uint16_t version;
        NPError expected;
    };
    // Size and version vary separately. With a full-size table, minor versions 9, 11 and 27 pass
    // while (1 << 8) | 11 = 267 and 2 << 8 = 512 fail, so only the high byte may decide.
    const Case cases[] = {
        {0, 11, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {offsetof(NPNetscapeFuncs, geturlnotify), 11, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {kPastGetValue - 1, 11, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {kPastGetValue, 11, NPERR_NO_ERROR},
        {sizeof(NPNetscapeFuncs), 11, NPERR_NO_ERROR},
        {sizeof(NPNetscapeFuncs) + 64, 27, NPERR_NO_ERROR}, // a later, longer table
        {sizeof(NPNetscapeFuncs), 9, NPERR_NO_ERROR},
        {sizeof(NPNetscapeFuncs), (1 << 8) | 11, NPERR_INCOMPATIBLE_VERSION_ERROR},
        {sizeof(NPNetscapeFuncs), 2 << 8, NPERR_INCOMPATIBLE_VERSION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " version " + std::to_string(c.version));
        GuardedTable browser(c.size);
        ASSERT_NE(browser.get(), nullptr);
        browser.get()->version = c.version;
        NPPluginFuncs funcs;
        // A recognisable fill, so that a write by a refused initialize shows up in the comparison
        // below. The size is set before the copy is taken and is therefore compared too.
        memset(&funcs, 0x5a, sizeof funcs);
        funcs.size = sizeof funcs;
        NPPluginFuncs before = funcs;

        EXPECT_EQ(library().initialize(browser.get(), &funcs), c.expected);
        // On success newp must differ from the fill pattern; on refusal the whole table must be
        // byte for byte what it was.
        if (c.expected == NPERR_NO_ERROR)
            EXPECT_EQ(funcs.newp != before.newp, true) << "table not filled";
        else
            EXPECT_EQ(memcmp(&funcs, &before, sizeof funcs), 0) << "refused, yet wrote the table";
        // Runs after refused calls as well: shutdown must succeed even when initialize did not.
        EXPECT_EQ(library().shutdown(), NPERR_NO_ERROR);
    }
}

TEST(SamplePluginEntry, RefusesMissingTables)
{
    REQUIRE_LIBRARY();
    NPNetscapeFuncs browser = browserTable();
    NPPluginFuncs funcs;
    memset(&funcs, 0, sizeof funcs);
    // One argument is null at a time and the other is valid, so each error can only come from the
    // missing table.
    EXPECT_EQ(library().initialize(nullptr, &funcs), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(library().initialize(&browser, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

// Lays the plugin table inside a larger guarded buffer and checks that initialize writes the slots
// through setvalue and nothing behind them, whatever size the host announced.
TEST(SamplePluginEntry, FillsOnlyTheClassicSlots)
{
    REQUIRE_LIBRARY();
    struct Case {
        uint16_t announced; // what the host wrote into the size field
        NPError expected;
    };
    // An announced size of 0 must be accepted like the exact one, and a larger size must not lure
    // the plugin into writing more. The nonzero 64 is expected to be refused as too small.
    const Case cases[] = {
        {static_cast<uint16_t>(kClassicPluginFuncs), NPERR_NO_ERROR},
        {0, NPERR_NO_ERROR},
        {static_cast<uint16_t>(kClassicPluginFuncs + 48), NPERR_NO_ERROR},
        {64, NPERR_INVALID_FUNCTABLE_ERROR},
    };
    const unsigned char kGuard = 0xa5;
    for (const Case& c : cases) {
        SCOPED_TRACE("announced size " + std::to_string(c.announced));
        NPNetscapeFuncs browser = browserTable();
        // The 64 spare bytes leave room for the largest announced size, kClassicPluginFuncs + 48.
        // A plugin that trusted that number would spoil guard bytes inside this array instead of
        // other stack data.
        alignas(NPPluginFuncs) unsigned char storage[sizeof(NPPluginFuncs) + 64];
        memset(storage, kGuard, sizeof storage);
        auto* funcs = reinterpret_cast<NPPluginFuncs*>(storage);
        // Must come after the fill, which has just overwritten the size field.
        funcs->size = c.announced;

        ASSERT_EQ(library().initialize(&browser, funcs), c.expected);
        // Covers both the structure's own members after setvalue and the spare bytes behind it,
        // and runs for refused tables too.
        for (size_t i = kClassicPluginFuncs; i < sizeof storage; ++i)
            ASSERT_EQ(storage[i], kGuard) << "wrote byte " << i << ", past the classic table";
        if (c.expected != NPERR_NO_ERROR) {
            EXPECT_EQ(funcs->size, c.announced);
            continue;
        }
        // The plugin replaces the announced size with the number of bytes it really filled, even
        // if the host announced 0 or more.
        EXPECT_EQ(funcs->size, kClassicPluginFuncs);
        EXPECT_EQ(funcs->version >> 8, 0);
        // Collected as plain pointers so that one loop can check them and name the index of an
        // empty one. javaClass lies among these slots but is expected to be null, so it is checked
        // apart.
        const void* slots[] = {
            reinterpret_cast<const void*>(funcs->newp),
            reinterpret_cast<const void*>(funcs->destroy),
            reinterpret_cast<const void*>(funcs->setwindow),
            reinterpret_cast<const void*>(funcs->newstream),
            reinterpret_cast<const void*>(funcs->destroystream),
            reinterpret_cast<const void*>(funcs->asfile),
            reinterpret_cast<const void*>(funcs->writeready),
            reinterpret_cast<const void*>(funcs->write),
            reinterpret_cast<const void*>(funcs->print),
            reinterpret_cast<const void*>(funcs->event),
            reinterpret_cast<const void*>(funcs->urlnotify),
            reinterpret_cast<const void*>(funcs->getvalue),
            reinterpret_cast<const void*>(funcs->setvalue),
        };
        for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
            EXPECT_NE(slots[i], nullptr) << "slot " << i;
        EXPECT_EQ(funcs->javaClass, nullptr);
        library().shutdown();
    }
}

// No NP_Initialize call is made in this test: the type list and the plugin's name and description
// have to be available without one.
TEST(SamplePluginEntry, DescribesItsTypesAndItself)
{
    REQUIRE_LIBRARY();
    std::string description = library().mimeDescription();
    // type:extensions:description entries separated by ';'
    std::vector<std::string> types;
    size_t pos = 0;
    // The <= lets an empty last entry through on purpose. For "a/b:x:y" (7 characters) pos becomes
    // 8 and the loop ends; for "a/b:x:y;" pos is 8 with a length of 8, so an empty entry is read
    // and fails for lack of a colon.
    while (pos <= description.size()) {
        size_t end = description.find(';', pos);
        if (end == std::string::npos)
            end = description.size();
        std::string entry = description.substr(pos, end - pos);
        SCOPED_TRACE(entry);
        size_t first = entry.find(':');
        ASSERT_NE(first, std::string::npos);
        size_t second = entry.find(':', first + 1);
        ASSERT_NE(second, std::string::npos);
        // Exactly two colons are allowed, so a description may not contain one itself.
        EXPECT_EQ(entry.find(':', second + 1), std::string::npos);
        std::string type = entry.substr(0, first);
        EXPECT_NE(type.find('/'), std::string::npos);
        // If the second colon came directly after the first, second would equal first + 1 and the
        // extension list would be empty. The next check does the same for the description.
        EXPECT_GT(second, first + 1) << "no extension";
        EXPECT_LT(second + 1, entry.size()) << "no description";
        types.push_back(type);
        pos = end + 1;
    }
    EXPECT_NE(std::find(types.begin(), types.end(), "text/plain"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "application/x-kelvo-sample"), types.end());

    for (NPPVariable v : {NPPVpluginNameString, NPPVpluginDescriptionString}) {
        const char* text = nullptr;
        ASSERT_EQ(library().getValue(nullptr, v, &text), NPERR_NO_ERROR) << v;
        ASSERT_NE(text, nullptr);
        EXPECT_GT(strlen(text), 5u);
    }
    void* out = nullptr;
    // The sample offers no scriptable object, and has to say so with an error instead of a success
    // with a null pointer.
    EXPECT_NE(library().getValue(nullptr, NPPVpluginScriptableInstance, &out), NPERR_NO_ERROR);
}

// Covers both forms of a missing instance, a null NPP and an NPP whose pdata is null. The plugin
// must check the two before it uses its own data.
TEST(SamplePluginEntry, RefusesCallsWithoutAnInstance)
{
    REQUIRE_LIBRARY();
    NPNetscapeFuncs browser = browserTable();
    NPPluginFuncs f;
    memset(&f, 0, sizeof f);
    ASSERT_EQ(library().initialize(&browser, &f), NPERR_NO_ERROR);
    NPP_t empty = {nullptr, nullptr};
    for (NPP npp : {static_cast<NPP>(nullptr), &empty}) {
        NPStream stream;
        memset(&stream, 0, sizeof stream);
        uint16_t stype = 0;
        NPWindow window;
        memset(&window, 0, sizeof window);
        EXPECT_EQ(f.destroy(npp, nullptr), NPERR_INVALID_INSTANCE_ERROR);
        EXPECT_EQ(f.setwindow(npp, &window), NPERR_INVALID_INSTANCE_ERROR);
        EXPECT_EQ(f.newstream(npp, const_cast<char*>("text/plain"), &stream, 0, &stype),
                  NPERR_INVALID_INSTANCE_ERROR);
        EXPECT_EQ(f.destroystream(npp, &stream, NPRES_DONE), NPERR_INVALID_INSTANCE_ERROR);
        // Write returns a byte count, so its refusal is any negative value and not an error code.
        EXPECT_LT(f.write(npp, &stream, 0, 4, const_cast<char*>("abcd")), 0);
    }
    // Only the null NPP is tried here, because a null pdata is the normal state before newp fills
    // it in.
    EXPECT_EQ(f.newp(const_cast<char*>("text/plain"), nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    library().shutdown();
}

// --- With a display ----------------------------------------------------------

struct Image {
    // Both dimensions stay 0 in a default image, which is also what capture() returns when it
    // cannot read the window. Checking width against the requested one detects that.
    int width = 0;
    int height = 0;
    std::vector<unsigned long> pixels;

    // Pixels are stored row by row: in an image 360 wide, (320, 250) is index 250 * 360 + 320 =
    // 90320. The coordinates are not checked and must lie inside the image.
    unsigned long at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
    // Pixels equal to (or, with `equal` false, different from) `pixel` in a
    // rectangle.
    long count(unsigned long pixel, bool equal = true, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const
    {
        // A negative right or bottom edge stands for the image's own edge. Both edges are
        // exclusive, so the defaults cover the whole image.
        if (x1 < 0)
            x1 = width;
        if (y1 < 0)
            y1 = height;
        long n = 0;
        // A pixel adds 1 when "it matches" has the same truth value as `equal`, so one expression
        // counts either the matches or the mismatches.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += (at(x, y) == pixel) == equal;
        return n;
    }
    // The dimensions are compared as well because the pixel vector alone cannot tell a 2 by 3
    // image from a 3 by 2 one.
    bool operator==(const Image& o) const
    {
        return width == o.width && height == o.height && pixels == o.pixels;
    }
    bool operator!=(const Image& o) const { return !(*this == o); }
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The standard window has 360 * 280 = 100800 pixels. Tests that want "mostly background" ask for
// more than half of that, 50400.
const int kWidth = 360;
const int kHeight = 280;
const char kDefaultBackground[] = "#f0f0e0"; // documented default of bgcolor
const char kDefaultForeground[] = "#202020"; // documented default of fgcolor
const char kHref[] = "http://example.test/next.txt";

// Numbers the lines from 0 so that each is unique: lines(2, "a") gives "a 0\na 1\n".
std::string lines(int count, const std::string& text)
{
    std::string doc;
    for (int i = 0; i < count; ++i)
        doc += text + " " + std::to_string(i) + "\n";
    return doc;
}

// Gives each test a realized toolkit window, a grabbed server and an initialized plugin. Tests
// create an instance with newInstance, hand it a window with setWindow, feed it streams or
// synthetic events, and compare captured pictures. Helpers that use display_ need the server to be
// free or grabbed by display_ itself, or they block.
class SamplePluginWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, but TearDown still runs. That is why
        // TearDown checks each resource before releasing it.
        REQUIRE_LIBRARY();
        g_browser = BrowserRecord();
        XtToolkitInitialize();
        app_ = XtCreateApplicationContext();
        static char name[] = "sampleplugintest";
        char* argv[] = {name, nullptr};
        int argc = 1;
        display_ = XtOpenDisplay(app_, nullptr, name, "SamplePluginTest", nullptr, 0, &argc, argv);
        ASSERT_NE(display_, nullptr) << "needs an X display (DISPLAY)";
        g_browser.display = display_;
        g_browser.app = app_;
        screen_ = DefaultScreen(display_);

        // The shell makes its one child as big as itself; resize both. An
        // override shell: the vendor shell, Motif's once it is linked in,
        // keeps font lists past its destruction.
        shell_ = XtVaAppCreateShell(name, "SamplePluginTest", overrideShellWidgetClass, display_, XtNx, 0, XtNy,
                                    0, XtNwidth, kWidth, XtNheight, kHeight, nullptr);
        // The black background marks area the plugin has not painted, and the tests use other
        // colours for the plugin's own background.
        area_ = XtVaCreateManagedWidget("area", widgetClass, shell_, XtNwidth, kWidth, XtNheight, kHeight,
                                        XtNbackground, BlackPixel(display_, screen_), nullptr);
        // The X windows exist only from here on; XtWindow() returns nothing usable before.
        XtRealizeWidget(shell_);

        // Other test programs share the server. Holding it while we draw and
        // read back keeps their windows from covering ours in between.
        grab(display_);
        XRaiseWindow(display_, XtWindow(shell_));
        pump();

        browserFuncs_ = browserTable();
        // The zeroed table announces size 0, which the plugin accepts.
        memset(&funcs_, 0, sizeof funcs_);
        ASSERT_EQ(library().initialize(&browserFuncs_, &funcs_), NPERR_NO_ERROR);
    }

    void TearDown() override
    {
        // pdata is still set when a test ended early or left its instance alive. The instance has
        // to go before the library is shut down and before its window and display disappear.
        if (npp_.pdata)
            funcs_.destroy(&npp_, nullptr);
        if (library().shutdown)
            library().shutdown();
        // Must run while the connection that holds the grab is still open, since it sends its
        // request on that connection.
        ungrab();
        if (plain_)
            XDestroyWindow(display_, plain_);
        if (shell_)
            XtDestroyWidget(shell_);
        if (app_) {
            // Lets the toolkit handle the events caused by destroying the windows. Destroying the
            // application context afterwards also closes display_, so that connection is not
            // closed separately.
            if (display_)
                pump();
            XtDestroyApplicationContext(app_);
        }
        // Still set only when a test stopped before closing the second connection itself.
        if (foreign_)
            XCloseDisplay(foreign_);
    }

    // Moves the server grab to connection `d`. The old grab is released first: while one
    // connection holds the server, requests from another are not processed, and the XSync below
    // would wait for ever.
    void grab(Display* d)
    {
        ungrab();
        XGrabServer(d);
        // Other programs' windows may have covered ours while the server
        // was free; nothing can move once it is grabbed.
        if (shell_ && XtWindow(shell_))
            XRaiseWindow(d, XtWindow(shell_));
        // Returns only once the server has processed the requests, so the grab is in force when
        // the caller goes on.
        XSync(d, False);
        grabbed_ = d;
    }
    void ungrab()
    {
        if (!grabbed_)
            return;
        XUngrabServer(grabbed_);
        // Pushes the release out of the output buffer; left there, it would keep the server
        // blocked for every other connection.
        XSync(grabbed_, False);
        grabbed_ = nullptr;
    }

    // Delivers everything the server has for us, as the host's loop would.
    void pump()
    {
        // The first XSync brings in the events caused by earlier requests, without discarding
        // them. The loop dispatches until nothing is pending, and the last XSync makes sure that
        // whatever the handlers drew has been carried out.
        XSync(display_, False);
        while (XtAppPending(app_))
            XtAppProcessEvent(app_, XtIMAll);
        XSync(display_, False);
    }

    // Makes a window that no toolkit widget stands for. Only the latest one is remembered in
    // plain_ for TearDown to destroy.
    Window plainWindow(int width, int height)
    {
        XSetWindowAttributes attrs;
        // Keeps a window manager from moving, resizing or decorating the window, which would upset
        // sizes and captured pixels.
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(display_, screen_);
        plain_ = XCreateWindow(display_, RootWindow(display_, screen_), 0, 0, width, height, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(display_, plain_);
        XSync(display_, False);
        return plain_;
    }

    // Allocating a shareable colour again yields the same pixel value, which makes the result
    // comparable with pixels the plugin drew. It needs replies on display_, so it must not be
    // called while another connection holds the server.
    unsigned long pixelFor(const char* colourName)
    {
        XColor c;
        Colormap cmap = DefaultColormap(display_, screen_);
        EXPECT_TRUE(XParseColor(display_, cmap, colourName, &c)) << colourName;
        EXPECT_TRUE(XAllocColor(display_, cmap, &c)) << colourName;
        return c.pixel;
    }

    NPError newInstance(const Params& params, const char* type = "application/x-kelvo-sample")
    {
        // The strings live in a member so that they outlast the newp call. Names sit at even
        // indexes and their values right after them.
        paramStore_.clear();
        for (const auto& p : params) {
            paramStore_.push_back(p.first);
            paramStore_.push_back(p.second);
        }
        std::vector<char*> argn;
        std::vector<char*> argv;
        // Pointers are taken only after every string is stored, because a push_back may move the
        // strings and leave earlier pointers dangling.
        for (size_t i = 0; i < paramStore_.size(); i += 2) {
            argn.push_back(&paramStore_[i][0]);
            argv.push_back(&paramStore_[i + 1][0]);
        }
        // pdata starts out null for the plugin to fill; ndata belongs to the host side.
        npp_ = NPP_t{nullptr, this};
        return funcs_.newp(const_cast<char*>(type), &npp_, NP_EMBED, static_cast<int16_t>(argn.size()),
                           argn.data(), argv.data(), nullptr);
    }

    // Fills the window record and passes it to the plugin. A null wsDisplay means that no ws_info
    // is given at all. The record and its ws_info are members, so they remain in place after the
    // call.
    NPError setWindow(Window window, int width, int height, Display* wsDisplay)
    {
        wsInfo_.type = NP_SETWINDOW;
        wsInfo_.display = wsDisplay;
        // These lookups read data the client got when it connected and need no reply from the
        // server, so they work even while the second connection holds the grab.
        wsInfo_.visual = DefaultVisual(display_, screen_);
        wsInfo_.colormap = DefaultColormap(display_, screen_);
        wsInfo_.depth = static_cast<unsigned>(DefaultDepth(display_, screen_));
        npWindow_.window = reinterpret_cast<void*>(window);
        npWindow_.x = 0;
        npWindow_.y = 0;
        npWindow_.width = static_cast<uint32_t>(width);
        npWindow_.height = static_cast<uint32_t>(height);
        // The order is top, left, bottom, right, hence height before width.
        npWindow_.clipRect = NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
        npWindow_.ws_info = wsDisplay ? &wsInfo_ : nullptr;
        npWindow_.type = NPWindowTypeWindow;
        return funcs_.setwindow(&npp_, &npWindow_);
    }
    NPError setWidgetWindow(int width = kWidth, int height = kHeight)
    {
        return setWindow(XtWindow(area_), width, height, display_);
    }

    // Plays a whole stream the way a browser does: open, ask writeready, write at most that much,
    // repeat, then close. A fatal failure in here leaves only this helper; the calling test
    // continues.
    void stream(const std::string& data, const char* url = "http://example.test/doc.txt")
    {
        stream_ = NPStream();
        stream_.url = url;
        stream_.end = static_cast<uint32_t>(data.size());
        uint16_t stype = 0;
        ASSERT_EQ(funcs_.newstream(&npp_, const_cast<char*>("text/plain"), &stream_, 0, &stype),
                  NPERR_NO_ERROR);
        EXPECT_EQ(stype, NP_NORMAL);
        size_t offset = 0;
        while (offset < data.size()) {
            int32_t ready = funcs_.writeready(&npp_, &stream_);
            // A ready count of 0 would leave the offset where it is and the loop would never end.
            ASSERT_GT(ready, 0);
            // Takes the smaller of what is left and what the plugin will accept. If it accepted
            // 65536 at a time, 300000 bytes would go out as four full chunks and a last one of
            // 37856.
            int32_t len = static_cast<int32_t>(std::min(data.size() - offset, static_cast<size_t>(ready)));
            // A separate, writable copy that is gone after each round, so the plugin has to copy
            // whatever it wants to keep.
            std::string chunk = data.substr(offset, static_cast<size_t>(len));
            ASSERT_EQ(funcs_.write(&npp_, &stream_, static_cast<int32_t>(offset), len, &chunk[0]), len);
            offset += static_cast<size_t>(len);
        }
        EXPECT_EQ(funcs_.destroystream(&npp_, &stream_, NPRES_DONE), NPERR_NO_ERROR);
    }

    // Reads the window back through connection `d`, by default display_. It has to be the
    // connection that holds the grab, since any other would block. No events are dispatched here,
    // so the result shows only what has been drawn so far.
    Image capture(Window window, int width, int height, Display* d = nullptr)
    {
        if (!d)
            d = display_;
        XSync(d, False);
        Image img;
        XImage* x = XGetImage(d, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
        // Returns the empty 0 by 0 image, leaving it to the caller to notice.
        if (!x)
            return img;
        img.width = width;
        img.height = height;
        img.pixels.resize(static_cast<size_t>(width * height));
        for (int y = 0; y < height; ++y)
            for (int xx = 0; xx < width; ++xx)
                img.pixels[static_cast<size_t>(y * width + xx)] = XGetPixel(x, xx, y);
        XDestroyImage(x);
        return img;
    }
    // Dispatches pending events first, so a repaint that waits for an Expose is included, unlike
    // with a bare capture().
    Image captureWidget(int width = kWidth, int height = kHeight)
    {
        pump();
        return capture(XtWindow(area_), width, height);
    }

    // Sends the event through the server instead of calling a handler. It reaches only clients
    // that selected button presses on exactly this window, since propagation is off, and pump()
    // then delivers it to the plugin's handler.
    void sendButton(Window window, int x, int y, unsigned button = Button1)
    {
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xbutton.type = ButtonPress;
        ev.xbutton.display = display_;
        ev.xbutton.window = window;
        ev.xbutton.root = RootWindow(display_, screen_);
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.button = button;
        ev.xbutton.same_screen = True;
        XSendEvent(display_, window, False, ButtonPressMask, &ev);
        pump();
    }
    void sendKey(Window window, KeySym sym)
    {
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xkey.type = KeyPress;
        ev.xkey.display = display_;
        ev.xkey.window = window;
        ev.xkey.root = RootWindow(display_, screen_);
        // The keyboard mapping turns the symbol into a key code. The modifier state stays 0 from
        // the memset, so XK_a arrives as a plain, unshifted key.
        ev.xkey.keycode = XKeysymToKeycode(display_, sym);
        ev.xkey.same_screen = True;
        XSendEvent(display_, window, False, KeyPressMask, &ev);
        pump();
    }

    XtAppContext app_ = nullptr;
    Display* display_ = nullptr;
    Display* foreign_ = nullptr;
    Display* grabbed_ = nullptr;
    int screen_ = 0;
    Widget shell_ = nullptr;
    Widget area_ = nullptr;
    // 0 is not a valid window id and means there is none to destroy.
    Window plain_ = 0;
    NPNetscapeFuncs browserFuncs_;
    NPPluginFuncs funcs_;
    // pdata tells whether an instance is alive; TearDown relies on destroy setting it back to
    // null.
    NPP_t npp_ = {nullptr, nullptr};
    NPWindow npWindow_;
    NPSetWindowCallbackStruct wsInfo_;
    NPStream stream_;
    std::vector<std::string> paramStore_;
};

TEST_F(SamplePluginWindowTest, PaintsTheBackgroundColourAndTheStreamedText)
{
    struct Case {
        const char* bgcolor; // null: no parameter
        const char* fgcolor;
        const char* expectedBackground;
        const char* expectedForeground;
    };
    // Each colour is tried given and left out, and one name that cannot be parsed must fall back
    // to the same default as a missing parameter.
    const Case cases[] = {
        {"#3366cc", "white", "#3366cc", "white"},
        {"yellow", nullptr, "yellow", kDefaultForeground},
        {nullptr, nullptr, kDefaultBackground, kDefaultForeground},
        {"not-a-colour", "#800000", kDefaultBackground, "#800000"},
    };
    const std::string doc = lines(40, "The quick brown fox jumps over the lazy dog");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bgcolor ") + (c.bgcolor ? c.bgcolor : "(none)"));
        Params params = {{"src", "doc.txt"}};
        if (c.bgcolor)
            params.push_back({"bgcolor", c.bgcolor});
        if (c.fgcolor)
            params.push_back({"fgcolor", c.fgcolor});
        ASSERT_EQ(newInstance(params), NPERR_NO_ERROR);
        ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
        const unsigned long bg = pixelFor(c.expectedBackground);
        const unsigned long fg = pixelFor(c.expectedForeground);

        Image before = captureWidget();
        ASSERT_EQ(before.width, kWidth);
        EXPECT_GT(before.count(bg), kWidth * kHeight / 2);

        // The picture from before the stream already contains some text in the foreground colour,
        // so the check below asks for 1000 more such pixels than it had.
        stream(doc);
        Image after = captureWidget();
        EXPECT_GT(after.count(bg), kWidth * kHeight / 2);
        // The document's lines add a good deal of text in the text colour.
        EXPECT_GT(after.count(fg), before.count(fg) + 1000);

        ASSERT_FALSE(g_browser.statuses.empty());
        EXPECT_NE(g_browser.statuses.back().find(std::to_string(doc.size()) + " bytes"), std::string::npos)
            << g_browser.statuses.back();
        ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(npp_.pdata, nullptr);
    }
    EXPECT_EQ(g_browser.unexpectedCalls, 0);
}

TEST_F(SamplePluginWindowTest, ShowsTheFirstLinesOfTheDocument)
{
    // Same length documents, one line changed: visible only near the top.
    const std::string base = lines(300, "line of the document");
    struct Case {
        int changedLine;
        bool visible;
    };
    const Case cases[] = {{0, true}, {2, true}, {250, false}, {299, false}};
    ASSERT_EQ(newInstance({}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    stream(base);
    const Image reference = captureWidget();
    for (const Case& c : cases) {
        SCOPED_TRACE("changed line " + std::to_string(c.changedLine));
        std::string changed = base;
        size_t at = changed.find("line of the document " + std::to_string(c.changedLine) + "\n");
        ASSERT_NE(at, std::string::npos);
        // Four characters replace four, so the byte count stays the same and only the text itself
        // can change the picture.
        changed.replace(at, 4, "LINE");
        stream(changed);
        EXPECT_EQ(captureWidget() != reference, c.visible);
    }
}

TEST_F(SamplePluginWindowTest, CountsEveryByteAndShowsOnlyTheNewestStream)
{
    ASSERT_EQ(newInstance({}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    const std::string big(300000, 'x');
    stream(big); // every Write must report the whole chunk consumed
    ASSERT_FALSE(g_browser.statuses.empty());
    EXPECT_NE(g_browser.statuses.back().find("300000 bytes"), std::string::npos) << g_browser.statuses.back();

    // A write to a stream that a newer one replaced is swallowed, not shown.
    NPStream older = NPStream();
    NPStream newer = NPStream();
    older.url = "http://example.test/older.txt";
    newer.url = "http://example.test/newer.txt";
    uint16_t stype = 0;
    char text[] = "some text\n";
    const int32_t len = static_cast<int32_t>(strlen(text));
    ASSERT_EQ(funcs_.newstream(&npp_, const_cast<char*>("text/plain"), &older, 0, &stype), NPERR_NO_ERROR);
    ASSERT_EQ(funcs_.newstream(&npp_, const_cast<char*>("text/plain"), &newer, 0, &stype), NPERR_NO_ERROR);
    // Taken once the newer stream is open and before it has data. The late write to the older
    // stream must leave exactly this picture.
    const Image empty = captureWidget();
    EXPECT_EQ(funcs_.write(&npp_, &older, 0, len, text), len);
    EXPECT_EQ(captureWidget(), empty);
    EXPECT_EQ(funcs_.write(&npp_, &newer, 0, len, text), len);
    EXPECT_NE(captureWidget(), empty);
    // Closing a stream that has been replaced, even with an error reason, must succeed as well.
    EXPECT_EQ(funcs_.destroystream(&npp_, &older, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_EQ(funcs_.destroystream(&npp_, &newer, NPRES_DONE), NPERR_NO_ERROR);
}

TEST_F(SamplePluginWindowTest, RepaintsWhenTheWindowGrows)
{
    // The grown window measures 480 by 370.
    const int w2 = kWidth + 120;
    const int h2 = kHeight + 90;
    for (bool widget : {true, false}) {
        SCOPED_TRACE(widget ? "toolkit widget" : "plain X window");
        ASSERT_EQ(newInstance({{"bgcolor", "#336633"}}), NPERR_NO_ERROR);
        Window window = widget ? XtWindow(area_) : plainWindow(kWidth, kHeight);
        ASSERT_EQ(setWindow(window, kWidth, kHeight, display_), NPERR_NO_ERROR);
        pump();
        if (widget) {
            // The host resizes shell and widget directly before it reports the new size, so the
            // plugin is told about a window that already has it.
            XtResizeWidget(shell_, w2, h2, 0);
            XtResizeWidget(area_, w2, h2, 0);
        } else {
            XResizeWindow(display_, window, w2, h2);
        }
        ASSERT_EQ(setWindow(window, w2, h2, display_), NPERR_NO_ERROR);
        pump();
        const Image img = capture(window, w2, h2);
        ASSERT_EQ(img.width, w2);
        const unsigned long bg = pixelFor("#336633");
        // The area the window gained, short of the frame, is background...
        const long gained = static_cast<long>(w2 - 10 - kWidth) * (h2 - 10 - kHeight);
        // With a 10 pixel margin for the frame the rectangle runs from (360, 280) to (470, 360),
        // which is 110 * 80 = 8800 pixels, and every one must be background.
        EXPECT_EQ(img.count(bg, true, kWidth, kHeight, w2 - 10, h2 - 10), gained);
        // ...and the frame runs along the new right and bottom edges.
        EXPECT_GT(img.count(bg, false, w2 - 6, 0, w2, h2), h2 / 2);
        // Of the outermost 6 rows or columns only more than half an edge length must differ from
        // the background, 240 pixels at the bottom and 185 on the right, so the frame's exact
        // width and style stay free.
        EXPECT_GT(img.count(bg, false, 0, h2 - 6, w2, h2), w2 / 2);
        ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
    }
}

TEST_F(SamplePluginWindowTest, ClickIsCountedAndFollowsTheHref)
{
    struct Case {
        const char* name;
        Params params;
        unsigned button;
        bool follows;
        const char* target; // null: expect no target
    };
    const Case cases[] = {
        {"href", {{"href", kHref}}, Button1, true, nullptr},
        {"href and target", {{"href", kHref}, {"target", "_blank"}}, Button1, true, "_blank"},
        {"href, other button", {{"href", kHref}}, Button3, false, nullptr},
        {"no href", {{"src", "doc.txt"}}, Button1, false, nullptr},
    };
    // Well below anything the plugin writes, so it is background until clicked.
    const int cx = kWidth - 40;
    const int cy = kHeight - 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The browser record is renewed per test and not per case, so the lists are emptied here
        // to make the counts below start at 0.
        g_browser.requests.clear();
        g_browser.statuses.clear();
        ASSERT_EQ(newInstance(c.params), NPERR_NO_ERROR);
        ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
        const unsigned long bg = pixelFor(kDefaultBackground);
        ASSERT_EQ(captureWidget().at(cx, cy), bg);

        sendButton(XtWindow(area_), cx, cy, c.button);
        EXPECT_NE(captureWidget().at(cx, cy), bg) << "no marker where clicked";
        // Exactly one status since the lists were cleared: creating the instance and setting its
        // window must not report anything.
        ASSERT_EQ(g_browser.statuses.size(), 1u);
        EXPECT_NE(g_browser.statuses[0].find("1 click"), std::string::npos) << g_browser.statuses[0];
        if (c.follows) {
            ASSERT_EQ(g_browser.requests.size(), 1u);
            // The request must carry the address of the very NPP the host passed in, as a browser
            // finds the instance by it.
            EXPECT_EQ(g_browser.requests[0].npp, &npp_);
            EXPECT_EQ(g_browser.requests[0].url, kHref);
            EXPECT_EQ(g_browser.requests[0].hasTarget, c.target != nullptr);
            if (c.target) {
                EXPECT_EQ(g_browser.requests[0].target, c.target);
            }
        } else {
            EXPECT_TRUE(g_browser.requests.empty());
        }

        // A second click at the same spot must raise the count, which also shows that the counter
        // belongs to the instance, as each case starts again at 1.
        sendButton(XtWindow(area_), cx, cy, c.button);
        ASSERT_EQ(g_browser.statuses.size(), 2u);
        EXPECT_NE(g_browser.statuses[1].find("2 clicks"), std::string::npos) << g_browser.statuses[1];
        ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
    }
    EXPECT_EQ(g_browser.unexpectedCalls, 0);
}

// Every click stays marked where it landed, not only the last one, up to
// the plugin's limit of 256, past which the oldest goes.
TEST_F(SamplePluginWindowTest, EveryClickStaysMarkedUpToTheLimit)
{
    ASSERT_EQ(newInstance({{"src", "doc.txt"}}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    const unsigned long bg = pixelFor(kDefaultBackground);
    // Along the bottom, below the text, each well clear of the others' markers.
    const int y = kHeight - 30;
    const int xs[] = {kWidth - 40, kWidth - 80, kWidth - 120};
    const int elsewhere = kWidth - 160;
    // Confirms that the chosen points, x = 320, 280, 240 and 200, are plain background first;
    // otherwise the marker checks would prove nothing.
    for (int x : {xs[0], xs[1], xs[2], elsewhere})
        ASSERT_EQ(captureWidget().at(x, y), bg) << x;
    for (int x : xs)
        sendButton(XtWindow(area_), x, y);
    const Image marked = captureWidget();
    for (int x : xs)
        EXPECT_NE(marked.at(x, y), bg) << "no marker left at " << x << "," << y;

    // 254 more clicks elsewhere: 257 in all, so the first marker goes.
    for (int i = 0; i < 254; ++i)
        sendButton(XtWindow(area_), elsewhere, y);
    ASSERT_FALSE(g_browser.statuses.empty());
    EXPECT_NE(g_browser.statuses.back().find("257 clicks"), std::string::npos) << g_browser.statuses.back();
    const Image later = captureWidget();
    // With 257 clicks and room for 256, only the very first marker may be gone; clicks 2 and 3 are
    // now the oldest ones kept.
    EXPECT_EQ(later.at(xs[0], y), bg) << "the oldest marker is still there";
    EXPECT_NE(later.at(xs[1], y), bg) << "a marker within the limit went";
    EXPECT_NE(later.at(xs[2], y), bg) << "a marker within the limit went";
    EXPECT_NE(later.at(elsewhere, y), bg);
    ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(g_browser.unexpectedCalls, 0);
}

TEST_F(SamplePluginWindowTest, ShowsTheNotifyResult)
{
    ASSERT_EQ(newInstance({{"href", kHref}}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    sendButton(XtWindow(area_), 20, kHeight - 20);
    ASSERT_EQ(g_browser.requests.size(), 1u);
    // The plugin chose this pointer when it made the request, and the browser side must hand the
    // same value back with the result.
    void* notifyData = g_browser.requests[0].notifyData;
    std::vector<Image> seen = {captureWidget()};
    for (NPReason reason : {NPRES_DONE, NPRES_NETWORK_ERR, NPRES_USER_BREAK}) {
        SCOPED_TRACE("reason " + std::to_string(reason));
        funcs_.urlnotify(&npp_, kHref, reason, notifyData);
        Image img = captureWidget();
        // Compared with every earlier picture and not just the previous one, so all three reasons
        // must look different from each other and from the state before any result.
        for (const Image& earlier : seen)
            EXPECT_NE(img, earlier);
        seen.push_back(img);
    }
}

TEST_F(SamplePluginWindowTest, ShowsTheLastKey)
{
    ASSERT_EQ(newInstance({}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    const Image none = captureWidget();
    sendKey(XtWindow(area_), XK_a);
    const Image a = captureWidget();
    sendKey(XtWindow(area_), XK_b);
    const Image b = captureWidget();
    // Pressing the first key again must give the first picture again. A display that kept a
    // history of keys would differ here.
    sendKey(XtWindow(area_), XK_a);
    const Image againA = captureWidget();
    EXPECT_NE(a, none);
    EXPECT_NE(b, a);
    EXPECT_EQ(againA, a) << "shows more than the last key";
}

TEST_F(SamplePluginWindowTest, EachShownInputChangesThePicture)
{
    struct Case {
        const char* name;
        std::string userAgent;
        Params params;
        const char* fileName; // passed to NPP_StreamAsFile, when set
    };
    const Case reference = {"reference", "Agent/1.0", {{"name", "value"}}, nullptr};
    const Case cases[] = {
        {"user agent", "Other agent/2.0", {{"name", "value"}}, nullptr},
        {"parameter value", "Agent/1.0", {{"name", "other"}}, nullptr},
        {"parameter name", "Agent/1.0", {{"other", "value"}}, nullptr},
        {"file name", "Agent/1.0", {{"name", "value"}}, "/tmp/sample-doc.txt"},
    };
    // Runs one instance through its whole life with the same text and window, so two pictures can
    // differ only by the inputs in the case. It returns a value, which rules out fatal assertions,
    // hence the EXPECT checks.
    auto render = [this](const Case& c) {
        g_browser.userAgent = c.userAgent;
        EXPECT_EQ(newInstance(c.params), NPERR_NO_ERROR);
        EXPECT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
        stream("same text\n");
        // stream() has already closed the stream by now, but stream_ is a member, so the pointer
        // still refers to a valid record.
        if (c.fileName)
            funcs_.asfile(&npp_, &stream_, c.fileName);
        Image img = captureWidget();
        funcs_.destroy(&npp_, nullptr);
        return img;
    };
    const Image base = render(reference);
    // The control: equal inputs must give equal pictures, or the differences checked below could
    // have any cause.
    EXPECT_EQ(render(reference), base) << "the picture depends on more than its inputs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(render(c), base);
    }
    EXPECT_GT(g_browser.userAgentCalls, 0);
}

TEST_F(SamplePluginWindowTest, NothingReachesADestroyedInstance)
{
    ASSERT_EQ(newInstance({{"href", kHref}}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    // Delivers events left over from the set-up while the instance still exists, so whatever
    // arrives later comes from the lines below.
    pump();
    ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(npp_.pdata, nullptr);

    sendButton(XtWindow(area_), 30, 30);
    sendKey(XtWindow(area_), XK_a);
    // Width and height 0 mean the whole window, and the last argument asks for an Expose event.
    // The server fills in the black background, and a painter left registered would draw over it.
    XClearArea(display_, XtWindow(area_), 0, 0, 0, 0, True);
    const Image img = captureWidget();
    EXPECT_TRUE(g_browser.requests.empty());
    EXPECT_TRUE(g_browser.statuses.empty());
    // The Expose found no painter: the window shows its own black background.
    EXPECT_EQ(img.count(BlackPixel(display_, screen_)), static_cast<long>(kWidth) * kHeight);
}

TEST_F(SamplePluginWindowTest, SurvivesTheHostDestroyingItsWidgetFirst)
{
    ASSERT_EQ(newInstance({{"href", kHref}}), NPERR_NO_ERROR);
    ASSERT_EQ(setWidgetWindow(), NPERR_NO_ERROR);
    pump();
    XtDestroyWidget(shell_);
    // Cleared so that TearDown does not destroy the same widgets again.
    shell_ = nullptr;
    area_ = nullptr;
    // Lets the plugin see that its window is gone before destroy is called on the instance.
    pump();
    EXPECT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);

    // And a new window after the old one went away works as the first did.
    Window window = plainWindow(kWidth, kHeight);
    ASSERT_EQ(newInstance({{"bgcolor", "#663333"}}), NPERR_NO_ERROR);
    ASSERT_EQ(setWindow(window, kWidth, kHeight, display_), NPERR_NO_ERROR);
    // No events are dispatched between setWindow and this capture, so the plugin has to paint
    // within the setwindow call itself.
    EXPECT_GT(capture(window, kWidth, kHeight).count(pixelFor("#663333")), kWidth * kHeight / 2);
}

TEST_F(SamplePluginWindowTest, DrawsWhateverWayTheHostHandsItsDisplay)
{
    enum class Host { NoAppContext, NoWsInfo, ForeignDisplay };
    struct Case {
        const char* name;
        Host host;
        bool handlesClicks;
    };
    // Drawing must work in all three cases. Clicks are expected only where the plugin can use the
    // toolkit; without ws_info the browser table still supplies both display and application
    // context.
    const Case cases[] = {
        {"app context refused", Host::NoAppContext, false},
        {"no ws_info", Host::NoWsInfo, true},
        // A connection of its own that the toolkit never saw: asking the
        // toolkit about it would be fatal.
        {"display unknown to the toolkit", Host::ForeignDisplay, false},
    };
    // Looked up before any grab on the second connection blocks this one.
    const unsigned long bg = pixelFor("#333366");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_browser.requests.clear();
        g_browser.refuseAppContext = c.host == Host::NoAppContext;
        Display* drawDisplay = display_;
        if (c.host == Host::ForeignDisplay) {
            ungrab(); // the server takes no new connection while grabbed
            // The same server through a second connection, opened with plain Xlib, so the toolkit
            // has no record of it.
            foreign_ = XOpenDisplay(DisplayString(display_));
            ASSERT_NE(foreign_, nullptr);
            drawDisplay = foreign_;
            grab(foreign_); // the plugin draws on this connection
        }
        ASSERT_EQ(newInstance({{"href", kHref}, {"bgcolor", "#333366"}}), NPERR_NO_ERROR);
        ASSERT_EQ(setWindow(XtWindow(area_), kWidth, kHeight, c.host == Host::NoWsInfo ? nullptr : drawDisplay),
                  NPERR_NO_ERROR);
        // Read through the connection that holds the grab; a request on display_ would not be
        // answered now.
        const Image img = capture(XtWindow(area_), kWidth, kHeight, drawDisplay);
        EXPECT_GT(img.count(bg), kWidth * kHeight / 2);
        // The grab goes back to display_ before the click, because sendButton waits for replies on
        // that connection.
        if (c.host == Host::ForeignDisplay)
            grab(display_);

        sendButton(XtWindow(area_), 30, kHeight - 30);
        EXPECT_EQ(g_browser.requests.size(), c.handlesClicks ? 1u : 0u);
        ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
        // Closed only after destroy, since the instance draws on this connection and may still
        // need it to clean up.
        if (foreign_) {
            ungrab(); // closing flushes the plugin's last requests on it
            XCloseDisplay(foreign_);
            // Cleared so that TearDown does not close the connection a second time.
            foreign_ = nullptr;
            grab(display_);
        }
    }
}

} // namespace
