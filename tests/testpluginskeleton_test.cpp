// The entry points that the test plugins built on the shared skeleton get
// from it, seen as a browser sees them: each library is loaded with dlopen
// and asked what it is and for its plugin table. Each plugin's own calls
// must win over the skeleton's defaults (the GTK2 plug's NPP_WriteReady,
// the XEmbed answers of the two plugs), a plugin that takes no streams must
// hand back none, and every plugin must answer with its own strings.
#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npapi/npapi.h"

namespace {

struct skeletonCase {
    const char* label;
    const char* path;
    const char* name;
    const char* description;
    const char* mimeDescription;
    bool setsWindow;
    bool takesStreams;
    int32_t writeReady; // what NPP_WriteReady says, where it takes streams
    bool needsXEmbed;   // NPP_GetValue(NPPVpluginNeedsXEmbed) answers true
    bool handlesEvents;
};

std::vector<skeletonCase> cases()
{
    std::vector<skeletonCase> all = {
        {"animator", KELVO_ANIMATOR_PLUGIN, "Kelvo animator", "Draws a new frame on each timer tick.",
         "application/x-kelvo-animator:kanim:Animator", true, true, 65536, false, false},
        {"exposepainter", KELVO_EXPOSE_PLUGIN, "Kelvo expose painter", "Paints its window on each Expose.",
         "application/x-kelvo-expose:kexpose:Expose painter", true, true, 65536, false, false},
        {"xlibplug", KELVO_XLIBPLUG_PLUGIN, "Kelvo Xlib plug", "A plain Xlib XEmbed client.",
         "application/x-kelvo-xlibplug:kxlibplug:Xlib plug", true, true, 65536, true, false},
        {"weakglib", KELVO_WEAKGLIB_PLUGIN, "Kelvo weak GLib", "Takes GLib from the browser.",
         "application/x-kelvo-weakglib:kweakglib:Weak GLib", false, false, 0, false, false},
        {"windowlessanimator", KELVO_WINDOWLESS_PLUGIN, "Kelvo windowless animator",
         "Draws frames in the browser.", "application/x-kelvo-windowless-animator:kwanim:Windowless animator",
         true, true, 65536, false, true},
    };
#ifdef KELVO_GTKPLUG_PLUGIN
    all.push_back({"gtkplug", KELVO_GTKPLUG_PLUGIN, "Kelvo GTK2 plug", "A GTK2 plug in an XEmbed socket.",
                   "application/x-kelvo-gtkplug:kgtkplug:GTK2 plug", true, true, 4096, true, false});
#endif
    return all;
}

struct entryPoints {
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    const char* (*mimeDescription)() = nullptr;
    NPError (*getValue)(void*, NPPVariable, void*) = nullptr;
};

// Kept loaded: GTK and GLib do not take being unloaded.
bool load(const char* path, entryPoints& entries, std::string& why)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        why = error ? error : "dlopen failed";
        return false;
    }
    entries.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle, "NP_Initialize"));
    entries.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(handle, "NP_Shutdown"));
    entries.mimeDescription = reinterpret_cast<const char* (*)()>(dlsym(handle, "NP_GetMIMEDescription"));
    entries.getValue = reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(dlsym(handle, "NP_GetValue"));
    if (!entries.initialize || !entries.shutdown || !entries.mimeDescription || !entries.getValue) {
        why = "an entry point is missing";
        return false;
    }
    return true;
}

std::string stringValue(NPError (*get)(void*, NPPVariable, void*), NPPVariable variable, NPError& error)
{
    const char* text = nullptr;
    error = get(nullptr, variable, &text);
    return text ? text : "";
}

class testPluginSkeleton : public ::testing::TestWithParam<skeletonCase> {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(load(GetParam().path, mEntries, why)) << GetParam().path << ": " << why;
    }

    entryPoints mEntries;
};

TEST_P(testPluginSkeleton, DescribesItselfWithItsOwnStrings)
{
    const skeletonCase& c = GetParam();
    EXPECT_STREQ(mEntries.mimeDescription(), c.mimeDescription);
    NPError error = NPERR_GENERIC_ERROR;
    EXPECT_EQ(stringValue(mEntries.getValue, NPPVpluginNameString, error), c.name);
    EXPECT_EQ(error, NPERR_NO_ERROR);
    EXPECT_EQ(stringValue(mEntries.getValue, NPPVpluginDescriptionString, error), c.description);
    EXPECT_EQ(error, NPERR_NO_ERROR);
    // NP_GetValue knows the two strings and nothing else, without a place for
    // the answer not even those.
    NPBool xembed = 0;
    EXPECT_EQ(mEntries.getValue(nullptr, NPPVpluginNeedsXEmbed, &xembed), NPERR_GENERIC_ERROR);
    EXPECT_EQ(mEntries.getValue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

TEST_P(testPluginSkeleton, RefusesAMissingTable)
{
    NPNetscapeFuncs browser;
    memset(&browser, 0, sizeof browser);
    browser.size = sizeof browser;
    NPPluginFuncs funcs;
    memset(&funcs, 0, sizeof funcs);
    EXPECT_EQ(mEntries.initialize(nullptr, &funcs), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(mEntries.initialize(&browser, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_P(testPluginSkeleton, HandsBackItsOwnCallsOverTheDefaults)
{
    const skeletonCase& c = GetParam();
    NPNetscapeFuncs browser;
    memset(&browser, 0, sizeof browser);
    browser.size = sizeof browser;
    browser.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    NPPluginFuncs funcs;
    memset(&funcs, 0, sizeof funcs);
    funcs.size = sizeof funcs;
    ASSERT_EQ(mEntries.initialize(&browser, &funcs), NPERR_NO_ERROR);

    EXPECT_EQ(funcs.size, NP_CLASSIC_PLUGINFUNCS_SIZE);
    EXPECT_EQ(funcs.version, (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR);
    EXPECT_NE(funcs.newp, nullptr);
    EXPECT_NE(funcs.destroy, nullptr);
    EXPECT_EQ(funcs.setwindow != nullptr, c.setsWindow);
    EXPECT_EQ(funcs.event != nullptr, c.handlesEvents);
    EXPECT_EQ(funcs.asfile, nullptr);
    EXPECT_EQ(funcs.urlnotify, nullptr);
    EXPECT_EQ(funcs.setvalue, nullptr);

    const bool streams[] = {funcs.newstream != nullptr, funcs.destroystream != nullptr,
                            funcs.writeready != nullptr, funcs.write != nullptr};
    for (bool present : streams)
        EXPECT_EQ(present, c.takesStreams);
    if (c.takesStreams && funcs.newstream && funcs.writeready && funcs.write && funcs.destroystream) {
        NPStream stream;
        memset(&stream, 0, sizeof stream);
        uint16_t type = NP_ASFILE;
        EXPECT_EQ(funcs.newstream(nullptr, const_cast<char*>("text/plain"), &stream, 0, &type), NPERR_NO_ERROR);
        EXPECT_EQ(type, NP_NORMAL);
        EXPECT_EQ(funcs.writeready(nullptr, &stream), c.writeReady);
        char data[100] = {};
        EXPECT_EQ(funcs.write(nullptr, &stream, 0, sizeof data, data), static_cast<int32_t>(sizeof data));
        EXPECT_EQ(funcs.destroystream(nullptr, &stream, NPRES_DONE), NPERR_NO_ERROR);
    }

    ASSERT_NE(funcs.getvalue, nullptr);
    const char* name = nullptr;
    EXPECT_EQ(funcs.getvalue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, c.name);
    NPBool xembed = 0;
    const NPError xembedError = funcs.getvalue(nullptr, NPPVpluginNeedsXEmbed, &xembed);
    EXPECT_EQ(xembedError == NPERR_NO_ERROR && xembed, c.needsXEmbed) << "error " << xembedError;

    EXPECT_EQ(mEntries.shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(plugins, testPluginSkeleton, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<skeletonCase>& info) { return info.param.label; });

} // namespace
