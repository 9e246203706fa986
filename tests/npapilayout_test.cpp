// The layout of our API records and of the classic function tables, as this
// program's compiler lays them out, against what plugins built with the
// published headers expect on the same ABI. The program is built for every
// ABI we build a host for (x86-64 here, i386 in the 32-bit tree), so each
// host's records are checked by the compiler that built that host.
#include <stddef.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npapi/npapi.h"

namespace {

struct layoutRow {
    const char* what;  // "NPStream.url", "sizeof NPStream"
    size_t actual;
    size_t expected;
};

#define KELVO_FIELD(record, field, offset) layoutRow{#record "." #field, offsetof(record, field), offset}
#define KELVO_SIZE(record, size) layoutRow{"sizeof " #record, sizeof(record), size}

#if defined(__x86_64__)
const char kAbi[] = "x86-64";
const std::vector<layoutRow> kRows = {
    KELVO_FIELD(NPP_t, pdata, 0), KELVO_FIELD(NPP_t, ndata, 8), KELVO_SIZE(NPP_t, 16),
    KELVO_FIELD(NPStream, pdata, 0), KELVO_FIELD(NPStream, ndata, 8), KELVO_FIELD(NPStream, url, 16),
    KELVO_FIELD(NPStream, end, 24), KELVO_FIELD(NPStream, lastmodified, 28),
    KELVO_FIELD(NPStream, notifyData, 32), KELVO_FIELD(NPStream, headers, 40), KELVO_SIZE(NPStream, 48),
    KELVO_FIELD(NPSavedData, len, 0), KELVO_FIELD(NPSavedData, buf, 8), KELVO_SIZE(NPSavedData, 16),
    KELVO_FIELD(NPByteRange, offset, 0), KELVO_FIELD(NPByteRange, length, 4),
    KELVO_FIELD(NPByteRange, next, 8), KELVO_SIZE(NPByteRange, 16),
    KELVO_FIELD(NPRect, right, 6), KELVO_SIZE(NPRect, 8),
    KELVO_FIELD(NPWindow, window, 0), KELVO_FIELD(NPWindow, x, 8), KELVO_FIELD(NPWindow, y, 12),
    KELVO_FIELD(NPWindow, width, 16), KELVO_FIELD(NPWindow, height, 20), KELVO_FIELD(NPWindow, clipRect, 24),
    KELVO_FIELD(NPWindow, ws_info, 32), KELVO_FIELD(NPWindow, type, 40), KELVO_SIZE(NPWindow, 48),
    KELVO_FIELD(NPSetWindowCallbackStruct, type, 0), KELVO_FIELD(NPSetWindowCallbackStruct, display, 8),
    KELVO_FIELD(NPSetWindowCallbackStruct, visual, 16), KELVO_FIELD(NPSetWindowCallbackStruct, colormap, 24),
    KELVO_FIELD(NPSetWindowCallbackStruct, depth, 32), KELVO_SIZE(NPSetWindowCallbackStruct, 40),
    KELVO_FIELD(NPNetscapeFuncs, version, 2), KELVO_FIELD(NPNetscapeFuncs, geturl, 8),
    KELVO_FIELD(NPNetscapeFuncs, forceredraw, 168),
    KELVO_FIELD(NPPluginFuncs, version, 2), KELVO_FIELD(NPPluginFuncs, newp, 8),
    KELVO_FIELD(NPPluginFuncs, urlnotify, 88), KELVO_FIELD(NPPluginFuncs, setvalue, 112),
    layoutRow{"classic NPNetscapeFuncs size", NP_CLASSIC_NETSCAPEFUNCS_SIZE, 176},
    layoutRow{"classic NPPluginFuncs size", NP_CLASSIC_PLUGINFUNCS_SIZE, 120},
};
#elif defined(__i386__)
const char kAbi[] = "i386";
// The sizes the host writes into the two tables, 88 and 60, are these
// records' classic sizes here.
const std::vector<layoutRow> kRows = {
    KELVO_FIELD(NPP_t, pdata, 0), KELVO_FIELD(NPP_t, ndata, 4), KELVO_SIZE(NPP_t, 8),
    KELVO_FIELD(NPStream, pdata, 0), KELVO_FIELD(NPStream, ndata, 4), KELVO_FIELD(NPStream, url, 8),
    KELVO_FIELD(NPStream, end, 12), KELVO_FIELD(NPStream, lastmodified, 16),
    KELVO_FIELD(NPStream, notifyData, 20), KELVO_FIELD(NPStream, headers, 24), KELVO_SIZE(NPStream, 28),
    KELVO_FIELD(NPSavedData, len, 0), KELVO_FIELD(NPSavedData, buf, 4), KELVO_SIZE(NPSavedData, 8),
    KELVO_FIELD(NPByteRange, offset, 0), KELVO_FIELD(NPByteRange, length, 4),
    KELVO_FIELD(NPByteRange, next, 8), KELVO_SIZE(NPByteRange, 12),
    KELVO_FIELD(NPRect, right, 6), KELVO_SIZE(NPRect, 8),
    KELVO_FIELD(NPWindow, window, 0), KELVO_FIELD(NPWindow, x, 4), KELVO_FIELD(NPWindow, y, 8),
    KELVO_FIELD(NPWindow, width, 12), KELVO_FIELD(NPWindow, height, 16), KELVO_FIELD(NPWindow, clipRect, 20),
    KELVO_FIELD(NPWindow, ws_info, 28), KELVO_FIELD(NPWindow, type, 32), KELVO_SIZE(NPWindow, 36),
    KELVO_FIELD(NPSetWindowCallbackStruct, type, 0), KELVO_FIELD(NPSetWindowCallbackStruct, display, 4),
    KELVO_FIELD(NPSetWindowCallbackStruct, visual, 8), KELVO_FIELD(NPSetWindowCallbackStruct, colormap, 12),
    KELVO_FIELD(NPSetWindowCallbackStruct, depth, 16), KELVO_SIZE(NPSetWindowCallbackStruct, 20),
    KELVO_FIELD(NPNetscapeFuncs, version, 2), KELVO_FIELD(NPNetscapeFuncs, geturl, 4),
    KELVO_FIELD(NPNetscapeFuncs, forceredraw, 84),
    KELVO_FIELD(NPPluginFuncs, version, 2), KELVO_FIELD(NPPluginFuncs, newp, 4),
    KELVO_FIELD(NPPluginFuncs, urlnotify, 44), KELVO_FIELD(NPPluginFuncs, setvalue, 56),
    layoutRow{"classic NPNetscapeFuncs size", NP_CLASSIC_NETSCAPEFUNCS_SIZE, 88},
    layoutRow{"classic NPPluginFuncs size", NP_CLASSIC_PLUGINFUNCS_SIZE, 60},
};
#else
#error "no expected layout for this ABI"
#endif

#undef KELVO_FIELD
#undef KELVO_SIZE

TEST(NpapiLayout, RecordsAndClassicTablesAsThePublishedHeadersLayThemOut)
{
    for (const layoutRow& row : kRows)
        EXPECT_EQ(row.actual, row.expected) << row.what << " on " << kAbi;
    EXPECT_EQ(sizeof(NPBool), 1u);
    EXPECT_EQ(sizeof(NPError), 2u);
    EXPECT_EQ(sizeof(NPReason), 2u);
    // The browser's X window id travels in NPWindow's pointer-sized field.
    EXPECT_GE(sizeof(NPWindow::window), sizeof(Window));
}

} // namespace
