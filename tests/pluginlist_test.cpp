// The plugin list over time and across programs: plugins that answer but
// cannot be initialised, scans of some folders, programs that reach the probe
// by other paths, plugins that were only slow, plugins that hang together,
// and what the viewer shows and picks. Real plugin folders with the test
// libraries, the real probe, a real cache file, the real viewer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "discovery/probeprocess.h"
#include "kelvo/elfidentity.h"
#include "kelvo/loadverdict.h"
#include "kelvo/plugincache.h"
#include "kelvo/pluginregistry.h"

#include "testing/scratchdirectory.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

std::string broken(const std::string& kind)
{
    return std::string(KELVO_BROKEN_PLUGIN_DIR) + "/libbroken" + kind + ".so";
}

// Sets a variable for one scope, and puts back what was there.
class scopedVariable {
public:
    scopedVariable(const char* name, const std::string& value) : mName(name)
    {
        const char* before = getenv(name);
        mHad = before != nullptr;
        mBefore = before ? before : "";
        setenv(name, value.c_str(), 1);
    }
    ~scopedVariable() { mHad ? setenv(mName, mBefore.c_str(), 1) : unsetenv(mName); }

private:
    const char* mName;
    bool mHad;
    std::string mBefore;
};

class PluginList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        mCachePath = mDir + "/cache/kelvo/plugins.cache";
        mProbe.setTimeout(10000);
    }

    std::string put(const std::string& folder, const std::string& name, const std::string& from)
    {
        fs::create_directories(mDir + "/" + folder);
        const std::string to = mDir + "/" + folder + "/" + name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    std::string folder(const std::string& name) const { return mDir + "/" + name; }

    static std::map<std::string, pluginInfo> byName(const pluginRegistry& r)
    {
        std::map<std::string, pluginInfo> out;
        for (const pluginInfo& p : r.plugins())
            out[p.fileName()] = p;
        return out;
    }

    // The viewer with the test's cache; its standard output and error.
    probeProcess::result viewer(const std::vector<std::string>& args, std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {KELVO_VIEWER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("XDG_CACHE_HOME=" + mDir + "/cache");
        // A plugin that crashes must end the probe by its signal in a
        // sanitizer build too.
        const char* asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0");
        return probeProcess::run(argv, 120000, 1 << 20, env);
    }

    scratchDirectory mScratch{"pluginlist"};
    std::string mDir;
    std::string mCachePath;
    pluginProbe mProbe{KELVO_PROBE_PATH};
};

// A plugin that answers what it is but fails or crashes in NP_Initialize is
// listed as not usable, with its types kept; a type goes to the next plugin
// that declares it.
TEST_F(PluginList, APluginThatCannotBeInitialisedIsNotUsableAndPassedOver)
{
    put("a", "liba-initerror.so", broken("initerror"));
    put("a", "libb-initcrash.so", broken("initcrash"));
    put("a", "libc-sample.so", KELVO_SAMPLE_PLUGIN);
    pluginRegistry registry(mProbe, {folder("a")}, mCachePath);
    registry.scan();
    std::map<std::string, pluginInfo> p = byName(registry);
    ASSERT_EQ(p.size(), 3u);
    const struct {
        const char* file;
        loadProblem problem;
        const char* said;
    } failing[] = {
        {"liba-initerror.so", loadProblem::initializeFailed,
         "NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"},
        {"libb-initcrash.so", loadProblem::crashed, "it crashed with SIGSEGV in NP_Initialize"},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.file);
        const pluginInfo& info = p[f.file];
        EXPECT_FALSE(info.usable());
        EXPECT_EQ(info.verdict.problem, f.problem);
        EXPECT_EQ(info.verdict.describe(), f.said);
        EXPECT_EQ(info.typeList(), "text/plain, application/x-kelvo-broken") << "what it answered is kept";
    }
    auto pathOf = [](const pluginInfo* info) { return info ? info->fileName() : std::string("none"); };
    EXPECT_EQ(pathOf(registry.forMimeType("text/plain")), "libc-sample.so");
    std::vector<std::string> candidates;
    for (const pluginInfo* c : registry.candidatesForMimeType("text/plain"))
        candidates.push_back(c->fileName());
    EXPECT_EQ(candidates,
              (std::vector<std::string>{"liba-initerror.so", "libb-initcrash.so", "libc-sample.so"}));
    EXPECT_EQ(pathOf(registry.forMimeType("application/x-kelvo-broken")), "none");
    EXPECT_EQ(pathOf(registry.forSuffix("broken")), "none");
    EXPECT_EQ(registry.folderOf(*registry.forMimeType("text/plain")), folder("a"));

    // The same from the cache.
    pluginRegistry again(mProbe, {folder("a")}, mCachePath);
    again.scan();
    EXPECT_EQ(again.counts().cached, 3);
    EXPECT_EQ(byName(again)["libb-initcrash.so"].verdict.describe(),
              "it crashed with SIGSEGV in NP_Initialize");
    EXPECT_EQ(pathOf(again.forMimeType("text/plain")), "libc-sample.so");
}

// A scan of one folder, given as a relative path, keeps what the cache knows
// of other folders: the next scan of all of them probes nothing.
TEST_F(PluginList, AScanOfSomeFoldersKeepsTheCacheOfTheOthers)
{
    put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    put("b", "libmalformed.so", broken("mimemalformed"));
    put("b", "libnoentry.so", broken("noentry"));
    {
        pluginRegistry all(mProbe, {folder("a"), folder("b")}, mCachePath);
        all.scan();
        EXPECT_EQ(all.counts().probed, 3);
    }
    const std::string here = fs::current_path();
    fs::current_path(mDir);
    {
        put("b", "libanother.so", broken("anytype"));
        pluginRegistry some(mProbe, {"b"}, mCachePath);
        some.scan();
        EXPECT_EQ(some.counts().probed, 1);
        EXPECT_EQ(some.counts().cached, 2);
        EXPECT_EQ(some.folders(), std::vector<std::string>{folder("b")});
    }
    {
        // One library by a relative path, through the cache.
        pluginRegistry one(mProbe, {}, mCachePath);
        EXPECT_TRUE(one.describe("b/libmalformed.so").usable());
        EXPECT_TRUE(one.describe("./b/libanother.so").usable());
    }
    fs::current_path(here);
    pluginRegistry again(mProbe, {folder("a"), folder("b")}, mCachePath);
    again.scan();
    EXPECT_EQ(again.cacheProblem(), "");
    EXPECT_EQ(again.counts().found, 4);
    EXPECT_EQ(again.counts().probed, 0);
    EXPECT_EQ(again.counts().cached, 4);
}

// The probe reached through ../ or a link is the same probe: programs that
// find it by other paths share one cache.
TEST_F(PluginList, TheProbeIsKnownByItsFileNotByThePathToIt)
{
    put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    const std::string probe = KELVO_PROBE_PATH;
    const std::string dir = probe.substr(0, probe.rfind('/'));
    const std::string name = probe.substr(probe.rfind('/') + 1);
    const std::string roundabout = dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/" + name;
    fs::create_directories(folder("bin"));
    const std::string link = folder("bin/kelvopluginprobe");
    fs::create_symlink(probe, link);
    {
        pluginProbe direct(probe);
        pluginRegistry r(direct, {folder("a")}, mCachePath);
        r.scan();
        EXPECT_EQ(r.counts().probed, 1);
    }
    for (const std::string& path : {roundabout, link}) {
        SCOPED_TRACE(path);
        pluginProbe other(path);
        pluginRegistry r(other, {folder("a")}, mCachePath);
        r.scan();
        EXPECT_EQ(r.cacheProblem(), "");
        EXPECT_EQ(r.counts().cached, 1);
        EXPECT_EQ(r.counts().probed, 0);
    }
}

// An installed prefix: the pkg-config file gives the host's path whole,
// and a program built against it finds the probe the viewer finds (through
// bin/../libexec), by the same identity: the two share one cache.
TEST_F(PluginList, ProgramsOfOnePrefixShareTheCache)
{
    const std::string prefix = mDir + "/prefix";
    const probeProcess::result install = probeProcess::run(
        {"/bin/sh", "-c", "cmake --install '" KELVO_BINARY_DIR "' --prefix '" + prefix + "'"}, 120000, 1 << 20);
    ASSERT_TRUE(install.exit.exited && install.exit.code == 0) << install.output << install.errors;
    std::string pcFile;
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        if (e.path().filename() == "kelvo-pluginhost.pc")
            pcFile = e.path().string();
    }
    ASSERT_NE(pcFile, "");
    const std::string pcDir = pcFile.substr(0, pcFile.rfind('/'));
    const probeProcess::result pc =
        probeProcess::run({"/bin/sh", "-c", "pkg-config --variable=hostpath kelvo-pluginhost"}, 60000, 1 << 20,
                          {"PKG_CONFIG_PATH=" + pcDir});
    ASSERT_TRUE(pc.exit.exited && pc.exit.code == 0) << pc.errors;
    std::string host = pc.output;
    while (!host.empty() && host.back() == '\n')
        host.pop_back();
    EXPECT_EQ(host.find("/.."), std::string::npos) << host;
    EXPECT_EQ(host.compare(0, prefix.size() + 1, prefix + "/"), 0) << host;
    ASSERT_EQ(access(host.c_str(), X_OK), 0) << host;

    const std::string embedded = pluginProbe::besideHost(host);
    const std::string libexec = host.substr(prefix.size() + 1, host.rfind('/') - prefix.size() - 1);
    const std::string viewers = prefix + "/bin/../" + libexec + "/" + pluginProbe::kProgramName;
    ASSERT_EQ(access(viewers.c_str(), X_OK), 0) << viewers;
    EXPECT_EQ(pluginCache::probeIdentity(embedded), pluginCache::probeIdentity(viewers));

    put("a", "libsample.so", KELVO_SAMPLE_PLUGIN);
    {
        pluginProbe probe(viewers);
        pluginRegistry r(probe, {folder("a")}, mCachePath);
        r.scan();
        EXPECT_EQ(r.counts().probed, 1);
    }
    pluginProbe probe(embedded);
    pluginRegistry r(probe, {folder("a")}, mCachePath);
    r.scan();
    EXPECT_EQ(r.cacheProblem(), "");
    EXPECT_EQ(r.counts().cached, 1);
}

// A plugin judged hung under a short limit was perhaps only slow: under a
// longer limit it is asked again, and under the same or a shorter one not.
TEST_F(PluginList, AHangVerdictIsRetriedUnderALongerLimit)
{
    put("a", "libslow.so", broken("slowvalue"));
    scopedVariable slow("KELVO_SLOW_PLUGIN_MS", "1500");
    auto scan = [&](int limitMs) {
        pluginProbe probe(KELVO_PROBE_PATH);
        probe.setTimeout(limitMs);
        pluginRegistry r(probe, {folder("a")}, mCachePath);
        r.scan();
        return std::make_pair(r.counts().probed, r.plugins().at(0));
    };
    auto [probed, info] = scan(300);
    EXPECT_EQ(probed, 1);
    EXPECT_EQ(info.verdict.problem, loadProblem::hung);
    EXPECT_EQ(info.verdict.timeoutMs, 300);
    std::tie(probed, info) = scan(300);
    EXPECT_EQ(probed, 0) << "the same limit: the verdict stands";
    std::tie(probed, info) = scan(200);
    EXPECT_EQ(probed, 0) << "a shorter limit: the verdict stands";
    std::tie(probed, info) = scan(30000);
    EXPECT_EQ(probed, 1);
    EXPECT_TRUE(info.usable()) << info.verdict.describe();
    EXPECT_EQ(info.name, "Broken test plugin (slowvalue)");
}

// Two plugins that each answer only while the other is being asked too:
// they are described only when the probes run at the same time. One at a
// time, the first hangs until the limit.
TEST_F(PluginList, PluginsAreProbedSeveralAtOnce)
{
    put("a", "libfirst.so", broken("waitsforpeer"));
    put("a", "libsecond.so", broken("waitsforpeer"));
    fs::create_directories(folder("peers"));
    scopedVariable peers("KELVO_PEER_DIR", folder("peers"));
    mProbe.setTimeout(20000);
    pluginRegistry registry(mProbe, {folder("a")}, "");
    registry.scan();
    EXPECT_EQ(registry.counts().probed, 2);
    for (const pluginInfo& p : registry.plugins())
        EXPECT_TRUE(p.usable()) << p.path << ": " << p.verdict.describe();

    // One at a time, as before: the first one cannot answer.
    for (const auto& entry : fs::directory_iterator(folder("peers")))
        fs::remove(entry.path());
    mProbe.setTimeout(1000);
    pluginRegistry single(mProbe, {folder("a")}, "");
    single.setMostAtOnce(1);
    single.scan();
    EXPECT_EQ(single.plugins().at(0).verdict.problem, loadProblem::hung);
}

// `pluginviewer DOCUMENT`: the plugins of the type that cannot be used are
// passed over, each said with its reason, and --verbose says which plugin
// was taken from which folder.
TEST_F(PluginList, TheViewerPassesOverPluginsThatCannotBeUsed)
{
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "the viewer needs an X display (DISPLAY)";
    const std::string initError = put("a", "liba-initerror.so", broken("initerror"));
    const std::string initCrash = put("a", "libb-initcrash.so", broken("initcrash"));
    const std::string sample = put("b", "libsample.so", KELVO_SAMPLE_PLUGIN);
    const std::string doc = mDir + "/hello.txt";
    {
        FILE* f = fopen(doc.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("Hello\n", f);
        fclose(f);
    }
    const std::string folders = folder("a") + ":" + folder("b");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "probed" : "from the cache");
        const probeProcess::result r = viewer(
            {"--verbose", "--plugin-path", folders, "--screenshot", mDir + "/shot.png", "--after", "0", doc});
        ASSERT_TRUE(r.exit.exited) << r.errors;
        EXPECT_EQ(r.exit.code, 0) << r.errors;
        EXPECT_NE(r.errors.find("pluginviewer: passed over " + initError +
                                " for text/plain, as it cannot be used: NP_Initialize returned "
                                "NPERR_INVALID_FUNCTABLE_ERROR (3)\n"),
                  std::string::npos)
            << r.errors;
        EXPECT_NE(
            r.errors.find("pluginviewer: passed over " + initCrash +
                          " for text/plain, as it cannot be used: it crashed with SIGSEGV in NP_Initialize\n"),
            std::string::npos)
            << r.errors;
        EXPECT_NE(r.errors.find("pluginviewer: the plugin for text/plain: " + sample +
                                " (Kelvo sample plugin, from the plugin folder " + folder("b") + ")\n"),
                  std::string::npos)
            << r.errors;
    }
    // A type given, the same way.
    const probeProcess::result info = viewer({"--info", "--plugin-path", folders, "text/plain"});
    EXPECT_TRUE(info.exit.exited && info.exit.code == 0) << info.errors;
    EXPECT_EQ(info.output.compare(0, 33, "Name:         Kelvo sample plugin"), 0) << info.output;

    // None usable: the reasons, then that no plugin is there for it.
    const probeProcess::result none =
        viewer({"--plugin-path", folder("a"), "--screenshot", mDir + "/shot.png", doc});
    EXPECT_TRUE(none.exit.exited && none.exit.code == 2) << none.errors;
    EXPECT_NE(none.errors.find("passed over " + initCrash), std::string::npos) << none.errors;
    EXPECT_NE(none.errors.find("no plugin in the plugin folders declares text/plain"), std::string::npos)
        << none.errors;
}

// What the list shows: each plugin's architecture; the plugin's own text
// with its control characters escaped, one line per plugin; JSON that does
// not call a plugin that crashes in NP_Initialize usable.
TEST_F(PluginList, TheListShowsArchitecturesAndEscapesWhatPluginsSay)
{
    const std::string control = put("a", "libcontrol.so", broken("controlname"));
    const std::string crash = put("a", "libinitcrash.so", broken("initcrash"));
    const std::string text =
        put("a", "libtext.so", std::string(KELVO_BROKEN_PLUGIN_DIR) + "/libnotalibrary.so");
    const probeProcess::result r = viewer({"--list", "--plugin-path", folder("a")});
    ASSERT_TRUE(r.exit.exited && r.exit.code == 0) << r.errors;
    elfIdentity id;
    ASSERT_EQ(readElfIdentity(control, &id, nullptr), elfReadOk);
    const std::string arch = architectureName(id);
    EXPECT_EQ(r.output, control + " (" + arch + "): \\x1b[31mRed\\x1b[0m name\\x0asecond line: " +
                            "text/plain, application/x-kelvo-broken\n" + crash + " (" + arch +
                            "): not usable: it crashed with SIGSEGV in NP_Initialize\n" + text +
                            ": not usable: it is not a shared library (it has no ELF header)\n");

    const probeProcess::result info = viewer({"--info", control});
    ASSERT_TRUE(info.exit.exited && info.exit.code == 0) << info.errors;
    EXPECT_NE(info.output.find("Name:         \\x1b[31mRed\\x1b[0m name\\x0asecond line\n"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Description:  Tab\\x09here, bell\\x07, \\xc2\\x9b C1 and caf\xc3\xa9\n"),
              std::string::npos)
        << info.output;
    EXPECT_EQ(info.output.find('\x1b'), std::string::npos);

    const probeProcess::result json = viewer({"--list", "--json", "--plugin-path", folder("a")});
    ASSERT_TRUE(json.exit.exited && json.exit.code == 0) << json.errors;
    EXPECT_NE(json.output.find("\"file\":\"" + crash + "\",\"size\":"), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("\"usable\":false,\"error\":{\"problem\":\"crashed\",\"message\":\"it crashed "
                               "with SIGSEGV in NP_Initialize\"}"),
              std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("\"name\":\"\\u001b[31mRed\\u001b[0m name\\u000asecond line\""),
              std::string::npos)
        << json.output;
}

} // namespace
