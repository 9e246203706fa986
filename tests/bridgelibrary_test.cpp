// The bridge library as a browser sees it before any instance: what it
// exports, and what it says about the real plugin, which it must not load
// into the browser's process to say it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "npapi/npapi.h"
#include "testing/filecontents.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

// Runs the command through the shell and gives back what it wrote to stdout. A pipe that can't be
// opened gives an empty string, and the exit status is dropped, so callers must judge by the text
// alone.
std::string output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
        out.append(chunk, n);
    pclose(p);
    return out;
}

TEST(bridgeLibrary, ExportsOnlyThePluginEntryPoints)
{
    std::istringstream in(output(std::string("nm -D --defined-only ") + KELVO_BRIDGE_LIBRARY));
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);) {
        // The name is what follows the last space: "0000000000001139 T NP_Initialize" gives
        // "NP_Initialize". In a line without a space, rfind returns npos, and npos + 1 wraps to 0,
        // so the whole line is taken.
        const std::string name = line.substr(line.rfind(' ') + 1);
        if (!name.empty())
            names.insert(name);
    }
    // Comparing whole sets makes an extra export fail as well as a missing one; if nm gives no
    // output, the empty set fails too.
    EXPECT_EQ(names,
              (std::set<std::string>{"NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize", "NP_Shutdown"}));
}

TEST(bridgeLibrary, AnswersForTheRealPluginWithoutLoadingIt)
{
    scratchDirectory home("kelvo-bridge-library");
    ASSERT_TRUE(home.made());
    const std::string install = std::string("HOME=") + home.path() + " " + KELVO_BRIDGE_TOOL + " install " +
                                KELVO_NATIVE_SAMPLE_PLUGIN + " --into " + home.path("plugins");
    ASSERT_EQ(system(install.c_str()), 0);
    // Set in this process before the bridge is loaded and asked anything, so that the cache file
    // read below lands in the scratch home.
    setenv("XDG_CACHE_HOME", home.path("cache").c_str(), 1);
    // RTLD_NOW makes an unresolved function fail here rather than at a later call; RTLD_LOCAL
    // keeps the NP_ names out of the global symbol scope.
    void* bridge =
        dlopen(home.path("plugins/libkelvobridge-kelvosampleplugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bridge, nullptr) << dlerror();
    auto mime = reinterpret_cast<const char* (*)()>(dlsym(bridge, "NP_GetMIMEDescription"));
    auto value = reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(dlsym(bridge, "NP_GetValue"));
    ASSERT_TRUE(mime && value);
    const std::string types = mime();
    EXPECT_NE(types.find("application/x-kelvo-sample"), std::string::npos) << types;
    EXPECT_NE(types.find("text/plain"), std::string::npos) << types;
    const char* name = nullptr;
    ASSERT_EQ(value(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name).find("sample"), std::string::npos) << name;
    // The answers came from the probe, in a process of its own, and are
    // kept in the plugin cache for the next look.
    const std::string mapped = readFile("/proc/self/maps");
    // The "lib" prefix matters: the bridge's own mapped file ends in "-kelvosampleplugin.so", so a
    // search without the prefix would match the bridge itself. The map is read before dlclose,
    // while whatever the bridge had loaded would still show.
    EXPECT_EQ(mapped.find("libkelvosampleplugin.so"), std::string::npos);
    const std::string cached = readFile(home.path("cache/kelvo/plugins.cache"));
    EXPECT_NE(cached.find(std::string("plugin ") + KELVO_NATIVE_SAMPLE_PLUGIN), std::string::npos) << cached;
    // As a browser does before it unloads a plugin.
    auto shutdown = reinterpret_cast<NPError (*)()>(dlsym(bridge, "NP_Shutdown"));
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    dlclose(bridge);
    unsetenv("XDG_CACHE_HOME");
}

TEST(bridgeLibrary, WithoutItsRecordItOffersNoTypes)
{
    scratchDirectory home("kelvo-bridge-library");
    ASSERT_TRUE(home.made());
    const std::string copy = home.path("libkelvobridge-lonely.so");
    {
        // The inner scope closes both streams, which flushes the copy to disk before dlopen maps
        // it.
        std::ifstream in(KELVO_BRIDGE_LIBRARY, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    void* bridge = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bridge, nullptr) << dlerror();
    auto mime = reinterpret_cast<const char* (*)()>(dlsym(bridge, "NP_GetMIMEDescription"));
    ASSERT_NE(mime, nullptr);
    // EXPECT_STREQ tells a null pointer from an empty string, so the answer must be a real, empty
    // string.
    EXPECT_STREQ(mime(), "");
    // Shutdown has to succeed here although NP_Initialize was never called.
    auto shutdown = reinterpret_cast<NPError (*)()>(dlsym(bridge, "NP_Shutdown"));
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
    dlclose(bridge);
}

} // namespace
