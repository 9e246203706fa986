// Our declarations of the plugin API against the published layouts: every
// slot of both function tables and every field of the records the host and
// plugins share, for the ABI the test is compiled for (x86_64 or i386).
// Plugins built against the published headers read and write exactly these
// bytes, so a slot one place off calls the wrong function.
#include <gtest/gtest.h>

#include <stddef.h>

#include <string>

#include "npapi/npapi.h"

namespace {

#if defined(__x86_64__)
#define KELVO_ABI(x86_64, i386) (x86_64)
#define KELVO_ABI_KNOWN 1
#elif defined(__i386__)
#define KELVO_ABI(x86_64, i386) (i386)
#define KELVO_ABI_KNOWN 1
#else
#define KELVO_ABI(x86_64, i386) (0)
#define KELVO_ABI_KNOWN 0
#endif

#define REQUIRE_KNOWN_ABI() \
    do { \
        if (!KELVO_ABI_KNOWN) \
            GTEST_SKIP() << "no published layout recorded for this ABI"; \
    } while (0)

struct layoutRow {
    const char* name;
    size_t actual;
    size_t expected;
};

void expectRows(const layoutRow* rows, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(rows[i].actual, rows[i].expected) << rows[i].name;
}

// Every slot of both function tables: {field, x86_64 offset, i386 offset}.
#define BROWSER_SLOTS(X) \
    X(geturl, 8, 4) \
    X(posturl, 16, 8) \
    X(requestread, 24, 12) \
    X(newstream, 32, 16) \
    X(write, 40, 20) \
    X(destroystream, 48, 24) \
    X(status, 56, 28) \
    X(uagent, 64, 32) \
    X(memalloc, 72, 36) \
    X(memfree, 80, 40) \
    X(memflush, 88, 44) \
    X(reloadplugins, 96, 48) \
    X(getJavaEnv, 104, 52) \
    X(getJavaPeer, 112, 56) \
    X(geturlnotify, 120, 60) \
    X(posturlnotify, 128, 64) \
    X(getvalue, 136, 68) \
    X(setvalue, 144, 72) \
    X(invalidaterect, 152, 76) \
    X(invalidateregion, 160, 80) \
    X(forceredraw, 168, 84) \
    X(getstringidentifier, 176, 88) \
    X(getstringidentifiers, 184, 92) \
    X(getintidentifier, 192, 96) \
    X(identifierisstring, 200, 100) \
    X(utf8fromidentifier, 208, 104) \
    X(intfromidentifier, 216, 108) \
    X(createobject, 224, 112) \
    X(retainobject, 232, 116) \
    X(releaseobject, 240, 120) \
    X(invoke, 248, 124) \
    X(invokeDefault, 256, 128) \
    X(evaluate, 264, 132) \
    X(getproperty, 272, 136) \
    X(setproperty, 280, 140) \
    X(removeproperty, 288, 144) \
    X(hasproperty, 296, 148) \
    X(hasmethod, 304, 152) \
    X(releasevariantvalue, 312, 156) \
    X(setexception, 320, 160) \
    X(pushpopupsenabledstate, 328, 164) \
    X(poppopupsenabledstate, 336, 168) \
    X(enumerate, 344, 172) \
    X(pluginthreadasynccall, 352, 176) \
    X(construct, 360, 180) \
    X(getvalueforurl, 368, 184) \
    X(setvalueforurl, 376, 188) \
    X(getauthenticationinfo, 384, 192) \
    X(scheduletimer, 392, 196) \
    X(unscheduletimer, 400, 200) \
    X(popupcontextmenu, 408, 204) \
    X(convertpoint, 416, 208) \
    X(handleevent, 424, 212) \
    X(unfocusinstance, 432, 216) \
    X(urlredirectresponse, 440, 220) \
    X(initasyncsurface, 448, 224) \
    X(finalizeasyncsurface, 456, 228) \
    X(setcurrentasyncsurface, 464, 232)

#define PLUGIN_SLOTS(X) \
    X(newp, 8, 4) \
    X(destroy, 16, 8) \
    X(setwindow, 24, 12) \
    X(newstream, 32, 16) \
    X(destroystream, 40, 20) \
    X(asfile, 48, 24) \
    X(writeready, 56, 28) \
    X(write, 64, 32) \
    X(print, 72, 36) \
    X(event, 80, 40) \
    X(urlnotify, 88, 44) \
    X(javaClass, 96, 48) \
    X(getvalue, 104, 52) \
    X(setvalue, 112, 56) \
    X(gotfocus, 120, 60) \
    X(lostfocus, 128, 64) \
    X(urlredirectnotify, 136, 68) \
    X(clearsitedata, 144, 72) \
    X(getsiteswithdata, 152, 76) \
    X(didComposite, 160, 80)

#define BROWSER_ROW(field, x86_64, i386) {#field, offsetof(NPNetscapeFuncs, field), KELVO_ABI(x86_64, i386)},
#define PLUGIN_ROW(field, x86_64, i386) {#field, offsetof(NPPluginFuncs, field), KELVO_ABI(x86_64, i386)},

// The rows, in the published order, follow each other one pointer apart
// from the end of the head; with the size, no slot is missing or extra.
void expectTable(const layoutRow* rows, size_t count, size_t size, size_t expectedSize)
{
    expectRows(rows, count);
    const size_t head = KELVO_ABI(8, 4);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(rows[i].expected, head + i * sizeof(void*)) << "expected row " << rows[i].name;
    EXPECT_EQ(size, expectedSize);
    EXPECT_EQ(head + count * sizeof(void*), expectedSize);
}

TEST(NpapiAbi, BrowserTableHasEveryLaterSlotInPlace)
{
    REQUIRE_KNOWN_ABI();
    const layoutRow rows[] = {BROWSER_SLOTS(BROWSER_ROW)};
    EXPECT_EQ(offsetof(NPNetscapeFuncs, size), 0u);
    EXPECT_EQ(offsetof(NPNetscapeFuncs, version), 2u);
    expectTable(rows, sizeof rows / sizeof rows[0], sizeof(NPNetscapeFuncs), KELVO_ABI(472, 236));
    // The classic table ends after forceredraw, the 21st slot.
    EXPECT_EQ(NP_CLASSIC_NETSCAPEFUNCS_SIZE, static_cast<size_t>(KELVO_ABI(176, 88)));
}

TEST(NpapiAbi, PluginTableHasEveryLaterSlotInPlace)
{
    REQUIRE_KNOWN_ABI();
    const layoutRow rows[] = {PLUGIN_SLOTS(PLUGIN_ROW)};
    EXPECT_EQ(offsetof(NPPluginFuncs, size), 0u);
    EXPECT_EQ(offsetof(NPPluginFuncs, version), 2u);
    expectTable(rows, sizeof rows / sizeof rows[0], sizeof(NPPluginFuncs), KELVO_ABI(168, 84));
    // The classic table ends after setvalue, the 14th slot.
    EXPECT_EQ(NP_CLASSIC_PLUGINFUNCS_SIZE, static_cast<size_t>(KELVO_ABI(120, 60)));
}

// clang-format off
#define FIELD(record, field, x86_64, i386) \
    {#record "." #field, offsetof(record, field), KELVO_ABI(x86_64, i386)}
#define SIZE(record, x86_64, i386) {"sizeof " #record, sizeof(record), KELVO_ABI(x86_64, i386)}
// clang-format on

TEST(NpapiAbi, SharedRecords)
{
    REQUIRE_KNOWN_ABI();
    const layoutRow rows[] = {
        FIELD(NPP_t, pdata, 0, 0),
        FIELD(NPP_t, ndata, 8, 4),
        SIZE(NPP_t, 16, 8),
        FIELD(NPStream, pdata, 0, 0),
        FIELD(NPStream, ndata, 8, 4),
        FIELD(NPStream, url, 16, 8),
        FIELD(NPStream, end, 24, 12),
        FIELD(NPStream, lastmodified, 28, 16),
        FIELD(NPStream, notifyData, 32, 20),
        FIELD(NPStream, headers, 40, 24),
        SIZE(NPStream, 48, 28),
        FIELD(NPSavedData, len, 0, 0),
        FIELD(NPSavedData, buf, 8, 4),
        SIZE(NPSavedData, 16, 8),
        FIELD(NPByteRange, offset, 0, 0),
        FIELD(NPByteRange, length, 4, 4),
        FIELD(NPByteRange, next, 8, 8),
        SIZE(NPByteRange, 16, 12),
        FIELD(NPRect, top, 0, 0),
        FIELD(NPRect, left, 2, 2),
        FIELD(NPRect, bottom, 4, 4),
        FIELD(NPRect, right, 6, 6),
        SIZE(NPRect, 8, 8),
        FIELD(NPWindow, window, 0, 0),
        FIELD(NPWindow, x, 8, 4),
        FIELD(NPWindow, y, 12, 8),
        FIELD(NPWindow, width, 16, 12),
        FIELD(NPWindow, height, 20, 16),
        FIELD(NPWindow, clipRect, 24, 20),
        FIELD(NPWindow, ws_info, 32, 28),
        FIELD(NPWindow, type, 40, 32),
        SIZE(NPWindow, 48, 36),
        FIELD(NPSetWindowCallbackStruct, type, 0, 0),
        FIELD(NPSetWindowCallbackStruct, display, 8, 4),
        FIELD(NPSetWindowCallbackStruct, visual, 16, 8),
        FIELD(NPSetWindowCallbackStruct, colormap, 24, 12),
        FIELD(NPSetWindowCallbackStruct, depth, 32, 16),
        SIZE(NPSetWindowCallbackStruct, 40, 20),
    };
    expectRows(rows, sizeof rows / sizeof rows[0]);
}

// The scripting records appear only behind pointers the host never follows,
// but a plugin's result variants are cleared through them.
TEST(NpapiAbi, ScriptingRecordsAndScalars)
{
    REQUIRE_KNOWN_ABI();
    const layoutRow rows[] = {
        FIELD(NPString, UTF8Characters, 0, 0),
        FIELD(NPString, UTF8Length, 8, 4),
        SIZE(NPString, 16, 8),
        FIELD(NPVariant, type, 0, 0),
        FIELD(NPVariant, value, 8, 4),
        SIZE(NPVariant, 24, 12),
        FIELD(NPObject, _class, 0, 0),
        FIELD(NPObject, referenceCount, 8, 4),
        SIZE(NPObject, 16, 8),
        FIELD(NPClass, structVersion, 0, 0),
        FIELD(NPClass, allocate, 8, 4),
        FIELD(NPClass, construct, 96, 48),
        SIZE(NPClass, 104, 52),
        SIZE(NPIdentifier, 8, 4),
        SIZE(NPBool, 1, 1),
        SIZE(NPError, 2, 2),
        SIZE(NPReason, 2, 2),
        SIZE(NPMIMEType, 8, 4),
    };
    expectRows(rows, sizeof rows / sizeof rows[0]);
}

// Variable numbers of the later API that the host answers or refuses; on
// Linux the published headers set bit 28 on four of them.
TEST(NpapiAbi, VariableNumbers)
{
    const struct {
        const char* name;
        long long actual;
        long long expected;
    } rows[] = {
        {"NPNVserviceManager", NPNVserviceManager, 0x1000000A},
        {"NPNVDOMElement", NPNVDOMElement, 0x1000000B},
        {"NPNVDOMWindow", NPNVDOMWindow, 0x1000000C},
        {"NPNVToolkit", NPNVToolkit, 0x1000000D},
        {"NPNVSupportsXEmbedBool", NPNVSupportsXEmbedBool, 14},
        {"NPNVWindowNPObject", NPNVWindowNPObject, 15},
        {"NPNVPluginElementNPObject", NPNVPluginElementNPObject, 16},
        {"NPNVSupportsWindowless", NPNVSupportsWindowless, 17},
        {"NPNVprivateModeBool", NPNVprivateModeBool, 18},
        {"NPNVsupportsAdvancedKeyHandling", NPNVsupportsAdvancedKeyHandling, 21},
        {"NPNVdocumentOrigin", NPNVdocumentOrigin, 22},
        {"NPPVpluginScriptableNPObject", NPPVpluginScriptableNPObject, 15},
        {"NPPVformValue", NPPVformValue, 16},
        {"NPVariantType_Object", NPVariantType_Object, 6},
        {"NPNURLVCookie", NPNURLVCookie, 501},
        {"NPNURLVProxy", NPNURLVProxy, 502},
        {"NPCoordinateSpaceFlippedScreen", NPCoordinateSpaceFlippedScreen, 5},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.actual, r.expected) << r.name;
}

} // namespace
