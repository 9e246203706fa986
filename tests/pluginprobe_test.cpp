// The load check through the client library's API: the real probe program
// on the project's own libraries, each broken in one way, and on the sample
// plugin, which loads.
#include <gtest/gtest.h>

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "clientbase/monotonicclock.h"
#include "kelvo/pluginprobe.h"
#include "npapi/npapi.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

std::string broken(const std::string& name)
{
    return std::string(KELVO_BROKEN_PLUGIN_DIR) + "/lib" + name + ".so";
}

struct verdictCase {
    const char* name;
    std::string path;
    loadProblem problem;
    std::vector<std::string> inDescription;
    const char* absent = nullptr; // a part the description must not have
};

TEST(PluginProbe, EachWayALibraryFailsToLoadHasItsOwnVerdict)
{
    // Sanitizer builds: a crash in the probe must end it by its signal.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":handle_segv=0").c_str(), 1);
    const std::string self = KELVO_PROBE_PATH;
    const std::string ours = "the plugin host runs " + architectureName(elfIdentity::thisProcess()) + " code";
    const verdictCase cases[] = {
        {"loads", KELVO_SAMPLE_PLUGIN, loadProblem::none, {"loads"}},
        {"missing file",
         broken("nothere"),
         loadProblem::unreadable,
         {"cannot be read: No such file or directory"}},
        {"directory", KELVO_BROKEN_PLUGIN_DIR, loadProblem::unreadable, {"not a regular file"}},
        {"text",
         broken("notalibrary"),
         loadProblem::notElf,
         {"it is not a shared library (it has no ELF header)"}},
        {"executable that is no library", self, loadProblem::loaderError, {"the loader refused it: "}},
        {"32-bit library",
         broken("foreign-i386"),
         loadProblem::otherArchitecture,
         {"another architecture", "the plugin is 32-bit i386 code", ours,
          "; no 32-bit host is installed: the 32-bit x86 plugin host comes with the kelvomotifwrapper-i386 "
          "package, or from a build with -DKELVO_I386=ON"}},
        {"other machine",
         broken("foreign-aarch64"),
         loadProblem::otherArchitecture,
         {"the plugin is 64-bit AArch64 code, " + ours},
         "KELVO_I386"},
        {"missing dependency",
         broken("brokenneedsgone"),
         loadProblem::missingDependency,
         {"a library it needs is missing: libkelvogone.so (the loader says: libkelvogone.so: cannot open "
          "shared "
          "object file: No such file or directory)"}},
        {"no NP_Initialize",
         broken("brokennoentry"),
         loadProblem::noEntryPoint,
         {"it has no NP_Initialize, so it is not an NPAPI plugin", "undefined symbol: NP_Initialize"}},
        {"NP_Initialize fails",
         broken("brokeniniterror"),
         loadProblem::initializeFailed,
         {"NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"}},
        {"no NPP_New", broken("brokennonewp"), loadProblem::noNewInstance, {"left NPP_New empty"}},
        {"constructor crashes",
         broken("brokenconstructorcrash"),
         loadProblem::crashed,
         {"it crashed with SIGSEGV while its library was loaded (in the library's initialisers)"}},
        {"constructor exits",
         broken("brokenconstructorexit"),
         loadProblem::exited,
         {"it ended the process with status 7 while its library was loaded"}},
        {"constructor hangs",
         broken("brokenconstructorhang"),
         loadProblem::hung,
         {"it did not return within 1.5 s while its library was loaded (in the library's initialisers) and was "
          "stopped"}},
    };
    // The probe alone in a folder: no probe of other code beside it, so a
    // 32-bit library has none that could load it.
    scratchDirectory dir("kelvo-probe");
    ASSERT_TRUE(dir.made());
    const std::string alone = dir.path(pluginProbe::kProgramName);
    ASSERT_EQ(symlink(KELVO_PROBE_PATH, alone.c_str()), 0);
    pluginProbe probe(alone);
    for (const verdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Short only where the library hangs: a loaded machine may take
        // seconds to start and load any of the others.
        probe.setTimeout(c.problem == loadProblem::hung ? 1500 : 30000);
        const loadVerdict v = probe.check(c.path);
        EXPECT_EQ(loadVerdict::problemName(v.problem), std::string(loadVerdict::problemName(c.problem)))
            << v.describe();
        for (const std::string& part : c.inDescription)
            EXPECT_NE(v.describe().find(part), std::string::npos) << v.describe();
        if (c.absent) {
            EXPECT_EQ(v.describe().find(c.absent), std::string::npos) << v.describe();
        }
    }
    if (asan)
        setenv("ASAN_OPTIONS", asan, 1);
    else
        unsetenv("ASAN_OPTIONS");
}

// The probe hands NP_Initialize tables of the later API's full size, so a
// plugin built against later headers is judged on what it does, not refused
// for its table check.
TEST(PluginProbe, ThePluginGetsTheLaterTablesWholeAndIsShutDown)
{
    pluginProbe probe(KELVO_PROBE_PATH);
    const loadVerdict strict = probe.check(broken("brokenunlessfulltables"));
    EXPECT_TRUE(strict.ok()) << strict.describe();

    scratchDirectory dir("probetables");
    ASSERT_TRUE(dir.made());
    const std::string logPath = dir.path("log");
    setenv("KELVO_RECORD_LOG", logPath.c_str(), 1);
    const loadVerdict v = probe.check(KELVO_RECORDING_PLUGIN);
    unsetenv("KELVO_RECORD_LOG");
    EXPECT_TRUE(v.ok()) << v.describe();
    recordingLog log(logPath);
    log.reload();
    const auto init = log.first("NP_Initialize");
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->num("size"),
              static_cast<long long>(offsetof(NPNetscapeFuncs, geturl) + 58 * sizeof(void*)));
    EXPECT_EQ(init->num("version"), 11);
    EXPECT_EQ(init->num("slots"), 21);
    EXPECT_EQ(init->num("plugin_size"),
              static_cast<long long>(offsetof(NPPluginFuncs, newp) + 20 * sizeof(void*)));
    EXPECT_EQ(log.eventNames(), (std::vector<std::string>{"NP_Initialize", "NP_Shutdown"}));
}

TEST(PluginProbe, AHangingLibraryIsStoppedAtTheTimeLimit)
{
    pluginProbe probe(KELVO_PROBE_PATH);
    probe.setTimeout(700);
    const long long start = nowMs();
    const loadVerdict v = probe.check(broken("brokenconstructorhang"));
    const long long took = nowMs() - start;
    EXPECT_EQ(v.problem, loadProblem::hung) << v.describe();
    EXPECT_EQ(v.stage, "load");
    EXPECT_GE(took, 700);
    EXPECT_LT(took, 30000) << "the probe was not stopped";
}

TEST(PluginProbe, NoProbeForTheLibrarysArchitectureOrNoneAtAll)
{
    elfIdentity i386;
    i386.elfClass = ELFCLASS32;
    i386.data = ELFDATA2LSB;
    i386.machine = EM_386;
    i386.type = ET_DYN;
    EXPECT_EQ(pluginProbe::probeFor(i386, "/x/kelvopluginprobe"), "");
    EXPECT_EQ(pluginProbe::probeFor(elfIdentity::thisProcess(), "/x/kelvopluginprobe"), "/x/kelvopluginprobe");

    // A probe in i386/ beside the native one is taken for i386 libraries
    // when its own header says i386 code, and only then.
    scratchDirectory dir("kelvo-probes");
    ASSERT_TRUE(dir.made());
    const std::string native = dir.path("kelvopluginprobe");
    const std::string other = dir.path("i386/kelvopluginprobe");
    ASSERT_EQ(mkdir(dir.path("i386").c_str(), 0755), 0);
    for (int machine : {EM_386, EM_X86_64}) {
        SCOPED_TRACE(machine);
        unsigned char header[64] = {0x7f, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, 1};
        header[16] = ET_EXEC;
        header[18] = static_cast<unsigned char>(machine);
        FILE* f = fopen(other.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(header, 1, sizeof header, f);
        fclose(f);
        chmod(other.c_str(), 0755);
        EXPECT_EQ(pluginProbe::probeFor(i386, native), machine == EM_386 ? other : "");
    }

    pluginProbe none("");
    const loadVerdict v = none.check(KELVO_SAMPLE_PLUGIN);
    EXPECT_EQ(v.problem, loadProblem::cannotCheck);
    EXPECT_NE(v.describe().find("no kelvopluginprobe"), std::string::npos) << v.describe();

    pluginProbe gone("/nonexistent/kelvopluginprobe");
    const loadVerdict w = gone.check(KELVO_SAMPLE_PLUGIN);
    EXPECT_EQ(w.problem, loadProblem::cannotCheck) << w.describe();
    EXPECT_NE(w.describe().find("/nonexistent/kelvopluginprobe"), std::string::npos) << w.describe();
}

TEST(PluginProbe, TheProbeIsFoundBesideAHost)
{
    scratchDirectory scratch("probebeside");
    ASSERT_TRUE(scratch.made());
    const std::string& dir = scratch.path();
    const std::string host = dir + "/kelvomotifwrapper";
    EXPECT_EQ(pluginProbe::besideHost(host), "");
    ASSERT_EQ(symlink(KELVO_PROBE_PATH, (dir + "/kelvopluginprobe").c_str()), 0);
    EXPECT_EQ(pluginProbe::besideHost(host), dir + "/kelvopluginprobe");
}

} // namespace
