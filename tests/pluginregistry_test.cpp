// Plugin discovery through the client library: real plugin folders with
// copies of the project's plugins and broken test libraries, described by
// the real probe, kept in a real cache file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kelvo/pluginfolders.h"
#include "kelvo/pluginregistry.h"

#include "testing/scratchdirectory.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

std::string broken(const std::string& name)
{
    return std::string(KELVO_BROKEN_PLUGIN_DIR) + "/lib" + name + ".so";
}

class PluginRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        mCachePath = mDir + "/cache/plugins.cache";
        // Far longer than any working plugin's probe takes on a loaded
        // machine; the one test with a hanging plugin sets a shorter one.
        mProbe.setTimeout(30000);
        // Sanitizer builds: a crash in the probe must end it by its signal.
        const char* asan = getenv("ASAN_OPTIONS");
        mAsan = asan ? asan : "";
        mHadAsan = asan != nullptr;
        setenv("ASAN_OPTIONS", (mAsan + ":handle_segv=0").c_str(), 1);
    }
    void TearDown() override { mHadAsan ? setenv("ASAN_OPTIONS", mAsan.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }

    // `from` copied to FOLDER/NAME.
    std::string put(const std::string& folder, const std::string& name, const std::string& from)
    {
        fs::create_directories(mDir + "/" + folder);
        const std::string to = mDir + "/" + folder + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    std::string folder(const std::string& name) const { return mDir + "/" + name; }

    std::map<std::string, pluginInfo> byName(const pluginRegistry& r)
    {
        std::map<std::string, pluginInfo> out;
        for (const pluginInfo& p : r.plugins())
            out[p.fileName()] = p;
        return out;
    }

    scratchDirectory mScratch{"pluginregistry"};
    std::string mDir;
    std::string mCachePath;
    pluginProbe mProbe{KELVO_PROBE_PATH};
    std::string mAsan;
    bool mHadAsan = false;
};

// A folder of plugins that work and plugins that crash, hang or answer
// nonsense while they are asked what they are: each gets its own entry, and
// a second scan of the unchanged folder loads none of them.
TEST_F(PluginRegistry, EveryPluginGetsItsEntryAndASecondScanLoadsNothing)
{
    put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    put("a", "librecording.so", KELVO_RECORDING_PLUGIN);
    for (const char* kind :
         {"mimecrash", "valuehang", "mimemalformed", "mimehuge", "garbageoutput", "needsinit", "noentry"})
        put("a", std::string("libbroken") + kind + ".so", broken(std::string("broken") + kind));
    put("a", "libnotalibrary.so", broken("notalibrary"));
    put("a", "readme.txt", broken("notalibrary"));
    fs::create_directories(folder("a/libfolder.so"));

    // Long enough for every working plugin's probe under load, and the
    // one the hanging plugin sits out.
    mProbe.setTimeout(5000);
    pluginRegistry registry(mProbe, {folder("a"), folder("not-there")}, mCachePath);
    registry.scan();
    EXPECT_EQ(registry.counts().found, 10);
    EXPECT_EQ(registry.counts().probed, 10);
    EXPECT_EQ(registry.counts().cached, 0);
    EXPECT_EQ(registry.cacheProblem(), "");

    auto check = [&](const pluginRegistry& r) {
        std::map<std::string, pluginInfo> p = byName(r);
        ASSERT_EQ(p.size(), 10u);
        const pluginInfo& sample = p["libsample.so"];
        EXPECT_TRUE(sample.usable()) << sample.verdict.describe();
        EXPECT_EQ(sample.name, "Kelvo sample plugin");
        EXPECT_NE(sample.description.find("Shows what the host hands a plugin"), std::string::npos);
        EXPECT_EQ(sample.typeList(), "text/plain, application/x-kelvo-sample");
        EXPECT_EQ(sample.forType("application/x-kelvo-sample")->suffixes, std::vector<std::string>{"ksample"});
        EXPECT_FALSE(sample.initialized);
        EXPECT_EQ(sample.size, static_cast<long long>(fs::file_size(KELVO_SAMPLE_PLUGIN)));

        const pluginInfo& recording = p["librecording.so"];
        EXPECT_TRUE(recording.usable());
        EXPECT_FALSE(recording.hasName) << "it has no NP_GetValue";
        EXPECT_EQ(recording.typeList(), "application/x-kelvo-test, *");

        EXPECT_EQ(p["libbrokenmimecrash.so"].verdict.describe(),
                  "it crashed with SIGSEGV in NP_GetMIMEDescription");
        EXPECT_EQ(p["libbrokenvaluehang.so"].verdict.describe(),
                  "it did not return within 5 s in NP_GetValue and was stopped");
        EXPECT_EQ(p["libbrokenmimehuge.so"].verdict.problem, loadProblem::mimeTooLong);
        EXPECT_GE(p["libbrokenmimehuge.so"].verdict.length, 4 << 20);
        EXPECT_NE(p["libbrokenmimehuge.so"].verdict.describe().find("too long"), std::string::npos);

        const pluginInfo& malformed = p["libbrokenmimemalformed.so"];
        EXPECT_TRUE(malformed.usable());
        EXPECT_EQ(malformed.typeList(), "application/x-kelvo-a, application/x-kelvo-b, application/x-kelvo-c");
        EXPECT_EQ(malformed.forType("application/x-kelvo-a")->suffixes, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(malformed.forType("application/x-kelvo-c")->description, "Third: with a colon");
        EXPECT_EQ(malformed.droppedEntries, 2);

        // What the plugin prints cannot pass for the probe's report.
        EXPECT_EQ(p["libbrokengarbageoutput.so"].typeList(), "text/plain, application/x-kelvo-broken");

        const pluginInfo& late = p["libbrokenneedsinit.so"];
        EXPECT_TRUE(late.usable());
        EXPECT_TRUE(late.initialized);
        EXPECT_EQ(late.typeList(), "application/x-kelvo-late");
        EXPECT_EQ(late.name, "Broken test plugin (needsinit)");

        EXPECT_EQ(p["libbrokennoentry.so"].verdict.problem, loadProblem::noEntryPoint);
        EXPECT_EQ(p["libnotalibrary.so"].verdict.problem, loadProblem::notElf);
    };
    check(registry);

    pluginRegistry again(mProbe, {folder("a"), folder("not-there")}, mCachePath);
    again.scan();
    EXPECT_EQ(again.counts().found, 10);
    EXPECT_EQ(again.counts().probed, 0);
    EXPECT_EQ(again.counts().cached, 10);
    check(again);
}

TEST_F(PluginRegistry, AChangedFileOrAnUntrustedCacheIsProbedAgain)
{
    const std::string sample = put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    put("a", "librecording.so", KELVO_RECORDING_PLUGIN);
    put("a", "libmalformed.so", broken("brokenmimemalformed"));
    auto scan = [&](const pluginProbe& probe) {
        pluginRegistry r(probe, {folder("a")}, mCachePath);
        r.scan();
        return r;
    };
    EXPECT_EQ(scan(mProbe).counts().probed, 3);
    EXPECT_EQ(scan(mProbe).counts().probed, 0);

    // A byte more: another file, as far as the cache can tell.
    std::ofstream(sample, std::ios::binary | std::ios::app) << '\0';
    const pluginRegistry grown = scan(mProbe);
    EXPECT_EQ(grown.counts().probed, 1);
    EXPECT_EQ(grown.counts().cached, 2);
    EXPECT_TRUE(byName(grown)["libsample.so"].usable());

    std::ofstream(mCachePath, std::ios::binary | std::ios::trunc) << "kelvo-plugin-cache 2\ngarbage\n";
    const pluginRegistry corrupt = scan(mProbe);
    EXPECT_EQ(corrupt.counts().probed, 3);
    EXPECT_NE(corrupt.cacheProblem().find("not used and will be made again"), std::string::npos)
        << corrupt.cacheProblem();
    // ... and made again.
    EXPECT_EQ(scan(mProbe).counts().probed, 0);

    // Another probe program (another build) made the entries.
    const std::string otherProbe = mDir + "/kelvopluginprobe";
    fs::copy_file(KELVO_PROBE_PATH, otherProbe);
    pluginProbe other(otherProbe);
    const pluginRegistry foreign = scan(other);
    EXPECT_EQ(foreign.counts().probed, 3);
    EXPECT_NE(foreign.cacheProblem().find("another probe"), std::string::npos) << foreign.cacheProblem();
}

TEST_F(PluginRegistry, TheFirstPluginFoundWins)
{
    put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    put("b", "libsample.so", broken("brokengarbageoutput")); // the same name: hidden by a's
    put("b", "libtext.so", broken("brokencontrolname"));     // text/plain too, found later
    put("b", "libany.so", broken("brokenanytype"));
    put("b", "libcrash.so", broken("brokenmimecrash"));
    fs::create_symlink(folder("a/libsample.so"), folder("b/liblink.so")); // the same file
    pluginRegistry ab(mProbe, {folder("a"), folder("b")}, "");
    ab.scan();
    std::vector<std::string> paths;
    for (const pluginInfo& p : ab.plugins())
        paths.push_back(p.path);
    EXPECT_EQ(paths, (std::vector<std::string>{folder("a/libsample.so"), folder("b/libany.so"),
                                               folder("b/libcrash.so"), folder("b/libtext.so")}));
    auto pathOf = [](const pluginInfo* p) { return p ? p->path : std::string("none"); };
    EXPECT_EQ(pathOf(ab.forMimeType("text/plain")), folder("a/libsample.so"));
    EXPECT_EQ(pathOf(ab.forMimeType("TEXT/PLAIN")), folder("a/libsample.so"));
    EXPECT_EQ(pathOf(ab.forMimeType("application/x-kelvo-broken")), folder("b/libtext.so"));
    // Declared by no plugin itself: the one that takes any type.
    EXPECT_EQ(pathOf(ab.forMimeType("application/x-shockwave-flash")), folder("b/libany.so"));
    EXPECT_EQ(pathOf(ab.forSuffix("ksample")), folder("a/libsample.so"));
    EXPECT_EQ(pathOf(ab.forSuffix(".broken")), folder("b/libtext.so"));
    EXPECT_EQ(pathOf(ab.forSuffix("swf")), "none");
    for (const char* name : {"libsample.so", "libsample", "sample"})
        EXPECT_EQ(pathOf(ab.byFileName(name)), folder("a/libsample.so")) << name;
    EXPECT_EQ(pathOf(ab.byFileName("libnone.so")), "none");

    pluginRegistry ba(mProbe, {folder("b"), folder("a")}, "");
    ba.scan();
    EXPECT_EQ(ba.plugins().size(), 5u);
    EXPECT_EQ(pathOf(ba.forMimeType("text/plain")), folder("b/liblink.so"));
    EXPECT_EQ(pathOf(ba.forMimeType("application/x-kelvo-broken")), folder("b/libsample.so"));
}

TEST_F(PluginRegistry, OneLibraryIsDescribedThroughTheCache)
{
    const std::string probeCopy = mDir + "/kelvopluginprobe";
    fs::copy_file(KELVO_PROBE_PATH, probeCopy);
    pluginProbe probe(probeCopy);
    pluginRegistry registry(probe, {}, mCachePath);
    const std::string sample = put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    EXPECT_TRUE(registry.describe(sample).usable());
    // Without its probe the library can still be told from the cache, and
    // only from there.
    fs::remove(probeCopy);
    const pluginInfo cached = registry.describe(sample);
    EXPECT_TRUE(cached.usable()) << cached.verdict.describe();
    EXPECT_EQ(cached.name, "Kelvo sample plugin");
    EXPECT_EQ(registry.describe(sample, true).verdict.problem, loadProblem::cannotCheck);
}

// The loader's refusal is not taken from the cache for one library: the
// library it missed may be there now. A scan keeps its entry.
TEST_F(PluginRegistry, AMissingDependencyIsLookedForAgain)
{
    const std::string plugin = put("a", "libneedsgone.so", broken("brokenneedsgone"));
    pluginRegistry registry(mProbe, {folder("a")}, mCachePath);
    EXPECT_EQ(registry.describe(plugin).verdict.problem, loadProblem::missingDependency);
    const std::string gone = std::string(KELVO_BROKEN_PLUGIN_DIR) + "/gone";
    const char* before = getenv("LD_LIBRARY_PATH");
    const std::string saved = before ? before : "";
    setenv("LD_LIBRARY_PATH", gone.c_str(), 1);
    registry.scan();
    EXPECT_EQ(registry.counts().cached, 1);
    EXPECT_EQ(registry.plugins().at(0).verdict.problem, loadProblem::missingDependency);
    const pluginInfo found = registry.describe(plugin);
    before ? setenv("LD_LIBRARY_PATH", saved.c_str(), 1) : unsetenv("LD_LIBRARY_PATH");
    EXPECT_TRUE(found.usable()) << found.verdict.describe();
    EXPECT_EQ(found.typeList(), "text/plain, application/x-kelvo-broken");
}

TEST(PluginFolders, TheOrderBrowsersUsed)
{
    EXPECT_EQ(
        pluginFolders::standard("/first::/second/", "/home/u", "/usr/lib/kelvo/plugins"),
        (std::vector<std::string>{"/first", "/second", "/home/u/.mozilla/plugins", "/usr/lib/mozilla/plugins",
                                  "/usr/lib/browser-plugins", "/usr/lib/kelvo/plugins"}));
    // Unset variables, and a folder given twice.
    EXPECT_EQ(pluginFolders::standard(nullptr, nullptr, "/usr/lib/mozilla/plugins"),
              (std::vector<std::string>{"/usr/lib/mozilla/plugins", "/usr/lib/browser-plugins"}));
    EXPECT_EQ(pluginFolders::split("a:b::c:"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(pluginFolders::split("").empty());
}

} // namespace
