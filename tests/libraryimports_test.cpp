// What --info tells of a plugin's toolkit from its file alone: the test
// plugins of both ELF classes, read as they are built, and files that are
// no library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "kelvo/plugininfo.h"
#include "libraryimports/libraryimports.h"
#include "testing/filecontents.h"
#include "testing/scratchdirectory.h"
#include "viewer/pluginlisting.h"

using namespace kelvo;

namespace {

#ifdef KELVO_GTKPLUG_PLUGIN
const char* const kGtkPlugin = KELVO_GTKPLUG_PLUGIN;
#else
const char* const kGtkPlugin = "";
#endif

struct importCase {
    const char* name;
    std::string path;
    bool glib;
    bool gtk2;
    bool plugs;
    const char* toolkit;
};

TEST(LibraryImports, TellsTheToolkitALibraryTakesFromTheHost)
{
    const importCase cases[] = {
        {"GTK2 named as needed, plugs made", kGtkPlugin, true, true, true, "GTK2 and GLib, from the host"},
        {"GLib left weak and undefined", KELVO_WEAKGLIB_PLUGIN, true, false, false, "GLib, from the host"},
        {"an Xt plugin", KELVO_SAMPLE_PLUGIN, false, false, false, "Xt"},
        {"a 32-bit library taking GLib", KELVO_I386_WEAKGLIB_PLUGIN, true, false, false, "GLib, from the host"},
        {"a 32-bit Xt plugin", KELVO_I386_SAMPLE_PLUGIN, false, false, false, "Xt"},
    };
    for (const importCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path.empty() || access(c.path.c_str(), R_OK) != 0) {
            // The GTK2 plugin and the 32-bit tree are not built everywhere.
            continue;
        }
        libraryImports imports;
        ASSERT_TRUE(imports.read(c.path)) << c.path;
        EXPECT_EQ(imports.glib(), c.glib);
        EXPECT_EQ(imports.gtk2(), c.gtk2);
        EXPECT_EQ(imports.makesPlugs(), c.plugs);
        EXPECT_EQ(imports.toolkit(), c.toolkit);
    }
}

TEST(LibraryImports, AFileThatIsNoLibraryTellsNothing)
{
    scratchDirectory dir;
    ASSERT_TRUE(dir.made());
    ASSERT_TRUE(writeFile(dir.path("text.so"), "not an ELF file at all\n"));
    ASSERT_TRUE(writeFile(dir.path("cut.so"), std::string("\x7f"
                                                          "ELF\x02\x01\x01",
                                                          7)));
    for (const std::string& path : {dir.path("text.so"), dir.path("cut.so"), dir.path("missing.so")}) {
        SCOPED_TRACE(path);
        libraryImports imports;
        EXPECT_FALSE(imports.read(path));
        EXPECT_FALSE(imports.glib());
    }
}

// --info's table ends with the two rows; whether XEmbed is needed is the
// plugin's answer after NPP_New, so it is never told from the file.
TEST(LibraryImports, InfoShowsToolkitAndXEmbed)
{
    pluginInfo info;
    info.path = KELVO_WEAKGLIB_PLUGIN;
    const std::string table = pluginListing::table(info);
    EXPECT_NE(table.find("\nToolkit:      GLib, from the host\nXEmbed:       asked at start\n"),
              std::string::npos)
        << table;
    const std::string json = pluginListing::json(info);
    EXPECT_NE(json.find("\"toolkit\":\"glib\",\"xembed\":\"asked at start\""), std::string::npos) << json;
    info.path = "/nonexistent/libplugin.so";
    EXPECT_NE(pluginListing::table(info).find("\nToolkit:      unknown\n"), std::string::npos);
}

} // namespace
