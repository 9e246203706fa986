// The load check: whether a plugin library can be loaded, and if not, why.
// It reads the library's ELF header here (no plugin code runs for that),
// then has kelvopluginprobe load it in a short-lived process of its own, with
// a time limit: a plugin's initialisers may crash or hang, and that must
// never happen inside the browser.
//
//   pluginProbe probe(pluginProbe::besideHost(hostPath));
//   probe.setTimeout(5000);
//   loadVerdict v = probe.check("/usr/lib/mozilla/plugins/libfoo.so");
//   if (!v.ok()) say(v.describe());
#ifndef KELVO_PLUGINPROBE_H
#define KELVO_PLUGINPROBE_H

#include <string>
#include <vector>

#include "kelvo/elfidentity.h"
#include "kelvo/export.h"
#include "kelvo/loadverdict.h"
#include "kelvo/plugininfo.h"
#include "kelvo/probereport.h"

namespace kelvo {

struct probeRunResult;

class KELVO_API pluginProbe {
public:
    // The probe program's file name; it is installed beside the host.
    static const char kProgramName[];
    static constexpr int kDefaultTimeoutMs = 10000;
    // More than any report of a real plugin; a probe that prints more is
    // stopped.
    static constexpr size_t kOutputLimit = 2 << 20;

    // `nativeProbe`: the probe built for this program's own architecture.
    explicit pluginProbe(std::string nativeProbe);

    // The probe program that can load a library of this identity, "" when
    // this installation has none: the one place that picks it. Only the
    // native probe exists so far, for libraries that match this process.
    static std::string probeFor(const elfIdentity& library, const std::string& nativeProbe);
    // The probe beside a host program (kelvomotifwrapper's directory), or
    // "" when there is none.
    static std::string besideHost(const std::string& hostPath);

    const std::string& nativeProbe() const { return mNativeProbe; }
    void setTimeout(int ms) { mTimeoutMs = ms; }
    int timeout() const { return mTimeoutMs; }

    // Loads the library, NP_Initialize with full tables, NP_Shutdown.
    loadVerdict check(const std::string& libraryPath) const;
    // Name, description and MIME table, and the file's size and time; an
    // error entry (its verdict) when the library cannot be described. The
    // probe asks before NP_Initialize, as browsers did when they looked
    // for plugins (and again after it for a plugin that answers nothing
    // before), then checks NP_Initialize as check() does: a plugin that
    // answers but cannot be initialised is described, and not usable.
    pluginInfo describe(const std::string& libraryPath) const;
    // describe() for each library, in their order; up to `mostAtOnce`
    // probes run at the same time, so that plugins that hang cost the time
    // limit once for a batch, not once each.
    std::vector<pluginInfo> describeAll(const std::vector<std::string>& libraryPaths, int mostAtOnce) const;
    static constexpr int kMostAtOnce = 6;

    // What the last run of the probe printed on standard error (plugins
    // often say something there), for diagnostics.
    const std::string& lastErrors() const { return mLastErrors; }

protected:
    // The ELF header's verdict; ok() with the probe to run in *probe.
    loadVerdict examineFile(const std::string& libraryPath, std::string* probe) const;
    // Runs the probe in `mode` on the library; the verdict of the run, on
    // top of the file's (its identity), and the report as far as it was read.
    loadVerdict runProbe(const loadVerdict& file, const std::string& probe, const std::string& mode,
                         const std::string& libraryPath, probeReport* report) const;
    // The verdict of a finished run, and its report as far as it was read.
    loadVerdict verdictOfRun(const loadVerdict& file, const std::string& probe, const probeRunResult& run,
                             probeReport* report) const;
    // The file's size and time.
    static pluginInfo fileInfo(const std::string& libraryPath);
    // What an info report says, on top of the run's verdict in info->verdict.
    static void applyInfo(const probeReport& report, const std::string& libraryPath, pluginInfo* info);
    // The verdict of a finished report's result line.
    static void applyResult(const probeReport& report, const std::string& libraryPath, loadVerdict* verdict);

private:
    std::string mNativeProbe;
    int mTimeoutMs;
    mutable std::string mLastErrors;
};

} // namespace kelvo

#endif
