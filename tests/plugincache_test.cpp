// The plugin cache file: what it keeps, when an entry no longer counts, and
// that a file it did not write whole is never trusted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kelvo/plugincache.h"
#include "testing/filecontents.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

class PluginCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        mCachePath = mDir + "/cache/kelvo/plugins.cache";
    }

    // A described plugin for a file of the scratch folder.
    pluginInfo entry(const std::string& name, const std::string& content = "library bytes")
    {
        pluginInfo info;
        info.path = mDir + "/" + name;
        writeFile(info.path, content);
        struct stat st;
        stat(info.path.c_str(), &st);
        info.size = st.st_size;
        info.modifiedSeconds = st.st_mtim.tv_sec;
        info.modifiedNanoseconds = st.st_mtim.tv_nsec;
        info.hasName = true;
        info.name = "Name with\nnewline and \\ backslash";
        info.hasDescription = true;
        info.description = "";
        info.setMimeDescription("text/plain:txt:Text;application/x-kelvo-sample:ksample:Sample");
        info.verdict.identityKnown = true;
        info.verdict.library = elfIdentity::thisProcess();
        return info;
    }

    pluginCache saved(const std::vector<pluginInfo>& entries, const std::string& probe = "probe 1")
    {
        pluginCache cache(mCachePath);
        cache.setProbeIdentity(probe);
        for (const pluginInfo& e : entries)
            cache.put(e);
        std::string why;
        EXPECT_TRUE(cache.save(&why)) << why;
        return cache;
    }

    scratchDirectory mScratch{"plugincache"};
    std::string mDir;
    std::string mCachePath;
};

TEST_F(PluginCache, KeepsWhatWasLearntAboutEachFile)
{
    pluginInfo good = entry("libgood.so");
    pluginInfo crashed = entry("libcrash.so", "other bytes");
    crashed.hasName = crashed.hasDescription = false;
    crashed.setMimeDescription("");
    crashed.verdict.problem = loadProblem::crashed;
    crashed.verdict.signal = 11;
    crashed.verdict.stage = "mime";
    pluginInfo missing = entry("libmissing.so", "more bytes");
    missing.verdict.problem = loadProblem::missingDependency;
    missing.verdict.missingLibrary = "libgone.so";
    missing.verdict.message = "libgone.so: cannot open shared object file";
    missing.initialized = true;
    saved({good, crashed, missing});

    pluginCache again(mCachePath);
    again.setProbeIdentity("probe 1");
    std::string why;
    ASSERT_TRUE(again.load(&why)) << why;
    EXPECT_EQ(again.entries(), 3u);
    const pluginInfo* g = again.find(good.path);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name, good.name);
    EXPECT_TRUE(g->hasDescription);
    EXPECT_EQ(g->description, "");
    EXPECT_EQ(g->typeList(), "text/plain, application/x-kelvo-sample");
    EXPECT_TRUE(g->usable());
    EXPECT_EQ(g->verdict.library.machine, elfIdentity::thisProcess().machine);
    const pluginInfo* c = again.find(crashed.path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->verdict.describe(), crashed.verdict.describe());
    EXPECT_FALSE(c->hasName);
    const pluginInfo* m = again.find(missing.path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->verdict.describe(), missing.verdict.describe());
    EXPECT_TRUE(m->initialized);
    // Written whole, then renamed: nothing else is left in its folder.
    DIR* dir = opendir((mDir + "/cache/kelvo").c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* e = readdir(dir))
        files += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(files, 1);
}

TEST_F(PluginCache, AnEntryCountsOnlyForTheSameFile)
{
    const pluginInfo same = entry("libsame.so");
    const pluginInfo grown = entry("libgrown.so");
    const pluginInfo touched = entry("libtouched.so");
    const pluginInfo removed = entry("libremoved.so");
    pluginCache cache = saved({same, grown, touched, removed});
    writeFile(grown.path, "library bytes and more");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {touched.modifiedSeconds - 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, touched.path.c_str(), times, 0), 0);
    unlink(removed.path.c_str());

    EXPECT_NE(cache.find(same.path), nullptr);
    EXPECT_EQ(cache.find(grown.path), nullptr);
    EXPECT_EQ(cache.find(touched.path), nullptr);
    EXPECT_EQ(cache.find(removed.path), nullptr);
    EXPECT_EQ(cache.find(mDir + "/libnever.so"), nullptr);
    // Saving drops what no longer counts.
    ASSERT_TRUE(cache.save());
    pluginCache again(mCachePath);
    again.setProbeIdentity("probe 1");
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.entries(), 1u);
}

TEST_F(PluginCache, AFileItDidNotWriteWholeIsNotTrusted)
{
    const pluginInfo good = entry("libgood.so");
    saved({good});
    const std::string text = readFile(mCachePath);
    ASSERT_GT(text.size(), 40u);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const struct {
        const char* name;
        std::string content;
        std::string probe;
        const char* reason;
    } cases[] = {
        {"another version", replaced("kelvo-plugin-cache 2", "kelvo-plugin-cache 3"), "probe 1", "version 2"},
        {"an older version", replaced("kelvo-plugin-cache 2", "kelvo-plugin-cache 1"), "probe 1", "version 2"},
        {"another program's file", "[Plugins]\nfoo=bar\n", "probe 1", "not a plugin cache"},
        {"empty", "", "probe 1", "not a plugin cache"},
        {"binary noise",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         "probe 1", "not a plugin cache"},
        {"made by another probe", text, "probe 2", "another probe"},
        {"cut short", text.substr(0, text.size() - 4), "probe 1", "cut short"},
        {"cut inside an entry", text.substr(0, text.find("verdict")) + "end\n", "probe 1", "incomplete"},
        {"a relative path", replaced("plugin " + good.path, "plugin libgood.so"), "probe 1", "absolute path"},
        {"an unknown problem", replaced("verdict ok", "verdict fine"), "probe 1", "not a verdict"},
        {"a size that is no number", replaced("file " + std::to_string(good.size), "file x"), "probe 1",
         "size and time"},
        {"an unknown line", replaced("end\n", "colour blue\nend\n"), "probe 1", "unknown line"},
        {"a bad escape", replaced("newline", "new\\qline"), "probe 1", "malformed"},
        {"text after the end", text + "plugin /x\n", "probe 1", "after the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(mCachePath, c.content);
        pluginCache cache(mCachePath);
        cache.setProbeIdentity(c.probe);
        std::string why;
        EXPECT_FALSE(cache.load(&why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(cache.entries(), 0u);
        EXPECT_EQ(cache.find(good.path), nullptr);
    }
    // A folder where the file should be, and no file at all.
    unlink(mCachePath.c_str());
    pluginCache none(mCachePath);
    EXPECT_FALSE(none.load());
    mkdir(mCachePath.c_str(), 0700);
    EXPECT_FALSE(none.load());
}

TEST_F(PluginCache, ItsFileIsUnderTheUsersCacheFolder)
{
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
    setenv("XDG_CACHE_HOME", "/x/cache", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(pluginCache::defaultPath(), "/x/cache/kelvo/plugins.cache");
    setenv("XDG_CACHE_HOME", "relative", 1);
    EXPECT_EQ(pluginCache::defaultPath(), "/home/u/.cache/kelvo/plugins.cache");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(pluginCache::defaultPath(), "/home/u/.cache/kelvo/plugins.cache");
    unsetenv("HOME");
    EXPECT_EQ(pluginCache::defaultPath(), "");
    xdg ? setenv("XDG_CACHE_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
    home ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

} // namespace
