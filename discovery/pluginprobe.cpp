/*
 * Judges a plugin library without loading it into this process: its ELF header is read here, and a
 * probe program run as a child finds out the rest. examineFile picks the probe and refuses files
 * that need no run; verdictOfRun then judges how the child ended, and applyResult reads the
 * report's own result only while the verdict is still ok. check does this for one library and
 * waits for it, while describeAll keeps several children going and also copies names and MIME
 * types. mLastErrors holds the standard error of the run that was finished last.
 */
#include "kelvo/pluginprobe.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/probeprocess.h"
#include "kelvo/hostchooser.h"

#include <algorithm>
#include <memory>

namespace kelvo {

const char pluginProbe::kProgramName[] = "kelvopluginprobe";

namespace {

const char kCannotOpen[] = ": cannot open shared object file";

// readElfIdentity's sentence without the path it starts with.
std::string reasonOnly(const std::string& why, const std::string& path)
{
    // The separator belongs to the prefix: for the path /a/b.so, "/a/b.so: no access" becomes "no
    // access". Text that starts otherwise comes back whole.
    const std::string prefix = path + ": ";
    return why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
}

} // namespace

pluginProbe::pluginProbe(std::string nativeProbe)
    : mNativeProbe(std::move(nativeProbe)), mTimeoutMs(kDefaultTimeoutMs)
{
}

// Picks the probe whose code matches the library's, since a process can load only libraries of its
// own architecture. The native path is returned unchecked: if it cannot be run, verdictOfRun says
// cannotCheck. An empty answer means that no probe fits.
std::string pluginProbe::probeFor(const elfIdentity& library, const std::string& nativeProbe)
{
    if (library.matchesThisProcess())
        return nativeProbe;
    // Probes of other code sit where the hosts of that code do (i386/ beside
    // the native one); the probe's own header says which code it is.
    const std::string other = hostChooser::i386HostBeside(nativeProbe);
    elfIdentity probe;
    if (other.empty() || access(other.c_str(), X_OK) != 0 ||
        readElfIdentity(other, &probe, nullptr) != elfReadOk)
        return std::string();
    if (!probe.sameCode(library))
        return std::string();
    return other;
}

std::string pluginProbe::besideHost(const std::string& hostPath)
{
    const size_t slash = hostPath.rfind('/');
    // The slash is kept, so /opt/k/host gives /opt/k/kelvopluginprobe. A host path without a slash
    // gives the bare name, which access looks up in the current folder.
    const std::string probe =
        (slash == std::string::npos ? std::string() : hostPath.substr(0, slash + 1)) + kProgramName;
    return access(probe.c_str(), X_OK) == 0 ? probe : std::string();
}

// Judges by the header alone and starts nothing. An ok verdict comes with a probe path that is not
// empty; when the header cannot be read, *probe is not touched.
loadVerdict pluginProbe::examineFile(const std::string& libraryPath, std::string* probe) const
{
    loadVerdict v;
    std::string why;
    elfIdentity id;
    switch (readElfIdentity(libraryPath, &id, &why)) {
    case elfReadOk: break;
    case elfCannotOpen:
        v.problem = loadProblem::unreadable;
        v.message = reasonOnly(why, libraryPath);
        return v;
    case elfNotElf:
        v.problem = loadProblem::notElf;
        v.message = "it has no ELF header";
        return v;
    case elfTruncated:
        v.problem = loadProblem::notElf;
        v.message = "its ELF header is cut short";
        return v;
    case elfMalformed:
        v.problem = loadProblem::notElf;
        v.message = reasonOnly(why, libraryPath);
        return v;
    }
    v.identityKnown = true;
    v.library = id;
    v.ours = elfIdentity::thisProcess();
    // A library for another machine can say anything in its other fields:
    // the architecture comes first.
    *probe = probeFor(id, mNativeProbe);
    // Both tests are needed: an empty probe for a library of this process's own code means only
    // that no native probe was given, which is left to cannotCheck below.
    if (probe->empty() && !id.matchesThisProcess()) {
        v.problem = loadProblem::otherArchitecture;
        return v;
    }
    // Position-independent executables have the type ET_DYN too, so they pass here and are left to
    // the loader inside the probe.
    if (id.type != ET_DYN) {
        v.problem = loadProblem::notSharedLibrary;
        return v;
    }
    // Asked last, so that a problem of the file itself is named even where no probe is installed.
    if (probe->empty()) {
        v.problem = loadProblem::cannotCheck;
        v.message = std::string("no ") + kProgramName + " was found beside the plugin host";
    }
    return v;
}

loadVerdict pluginProbe::runProbe(const loadVerdict& file, const std::string& probe, const std::string& mode,
                                  const std::string& libraryPath, probeReport* report) const
{
    const probeRunResult run = probeProcess::run({probe, mode, libraryPath}, mTimeoutMs, kOutputLimit);
    mLastErrors = run.errors;
    return verdictOfRun(file, probe, run, report);
}

// Turns the end of a run into a verdict; the first test that fits wins, so their order matters. An
// ok result says only that a complete report was read, not that the library loads: applyResult has
// to follow.
loadVerdict pluginProbe::verdictOfRun(const loadVerdict& file, const std::string& probe,
                                      const probeRunResult& run, probeReport* report) const
{
    loadVerdict v = file;
    if (!run.started) {
        v.problem = loadProblem::cannotCheck;
        v.message = probe + ": " + run.startError;
        return v;
    }
    std::string why;
    // Parsed before the end is judged, because a probe that was killed may still have written how
    // far it came. parse keeps what it read before a bad line, so the stage reaches every verdict
    // below.
    const bool readable = probeReport::parse(run.output, report, &why);
    v.stage = report->stage;
    // A run stopped at its time or output limit is killed with SIGKILL, so both limits are asked
    // about before the signal; otherwise a hang would pass for a crash.
    if (run.timedOut) {
        v.problem = loadProblem::hung;
        // pluginRegistry compares this with its current limit: a hang judged at 5000 ms is probed
        // again by a scan once the limit is 10000.
        v.timeoutMs = mTimeoutMs;
        return v;
    }
    if (run.overflowed) {
        v.problem = loadProblem::badReport;
        v.message = "it is longer than " + std::to_string(kOutputLimit >> 20) + " MiB";
        return v;
    }
    // Asked before the report is: a probe ended by a signal counts as crashed even when its report
    // is complete. Without a known status, the report alone decides.
    if (run.exit.known && !run.exit.exited) {
        v.problem = loadProblem::crashed;
        v.signal = run.exit.signal;
        return v;
    }
    // probeProcess gives status 127 with no output for a program that could not be run. The output
    // has to be empty, since plugin code may itself exit with 127 after the probe has begun its
    // report.
    if (run.exit.known && run.exit.exited && run.exit.code == 127 && run.output.empty()) {
        v.problem = loadProblem::cannotCheck;
        v.message = probe + " could not be started";
        return v;
    }
    if (readable && report->complete) {
        // A probe that finished its report has said what it found; how it
        // then ended does not change that.
        return v;
    }
    // Empty output is named separately because parse refuses it: a plugin that exits with 3 before
    // the first line is still reported as exited, status 3. Unreadable output falls through to
    // badReport.
    if (run.exit.known && run.exit.exited && run.exit.code != 0 && (readable || run.output.empty())) {
        v.problem = loadProblem::exited;
        v.status = run.exit.code;
        return v;
    }
    v.problem = loadProblem::badReport;
    v.message = readable ? "it ends before its last line" : why;
    return v;
}

// Call it only while *v is ok, or it would overwrite the problem found earlier. A result of ok
// leaves *v as it is.
void pluginProbe::applyResult(const probeReport& report, const std::string& libraryPath, loadVerdict* v)
{
    switch (report.result) {
    case probeReport::outcome::ok: break;
    case probeReport::outcome::loadFailed: {
        v->message = report.loaderMessage;
        // From "libfoo.so.1: cannot open shared object file: ..." the name is libfoo.so.1, a
        // missing dependency. When the name is the library's own path, or the words are not found,
        // it stays a loaderError.
        const size_t at = v->message.find(kCannotOpen);
        const std::string name = at == std::string::npos ? std::string() : v->message.substr(0, at);
        if (!name.empty() && name != libraryPath) {
            v->problem = loadProblem::missingDependency;
            v->missingLibrary = name;
        } else {
            v->problem = loadProblem::loaderError;
        }
        break;
    }
    case probeReport::outcome::noEntry:
        v->problem = loadProblem::noEntryPoint;
        v->message = report.loaderMessage;
        break;
    case probeReport::outcome::initializeFailed:
        v->problem = loadProblem::initializeFailed;
        v->npError = report.npError;
        break;
    case probeReport::outcome::noNewp: v->problem = loadProblem::noNewInstance; break;
    case probeReport::outcome::none:
        v->problem = loadProblem::badReport;
        v->message = "it has no result";
        break;
    }
}

loadVerdict pluginProbe::check(const std::string& libraryPath) const
{
    std::string probe;
    loadVerdict v = examineFile(libraryPath, &probe);
    if (!v.ok())
        return v;
    probeReport report;
    loadVerdict run = runProbe(v, probe, "check", libraryPath, &report);
    if (run.ok())
        applyResult(report, libraryPath, &run);
    return run;
}

pluginInfo pluginProbe::describe(const std::string& libraryPath) const
{
    return describeAll({libraryPath}, 1).front();
}

// A failed stat leaves size and times at their defaults; pluginRegistry caches only entries whose
// size is not negative.
pluginInfo pluginProbe::fileInfo(const std::string& libraryPath)
{
    pluginInfo info;
    info.path = libraryPath;
    struct stat st;
    if (stat(libraryPath.c_str(), &st) == 0) {
        info.size = st.st_size;
        info.modifiedSeconds = st.st_mtim.tv_sec;
        info.modifiedNanoseconds = st.st_mtim.tv_nsec;
    }
    return info;
}

void pluginProbe::applyInfo(const probeReport& report, const std::string& libraryPath, pluginInfo* info)
{
    // What it answered before it failed (in NP_Initialize, say) is kept:
    // the list shows it, and a viewer can say which plugin of a type it
    // passed over.
    if (report.mimeState == probeReport::textState::given)
        info->setMimeDescription(report.mime);
    // The state is kept beside the text because a plugin may give an empty name, which is not the
    // same as giving none.
    info->hasName = report.nameState == probeReport::textState::given;
    info->name = report.name;
    info->hasDescription = report.descriptionState == probeReport::textState::given;
    info->description = report.description;
    info->initialized = report.initialized;
    if (!info->verdict.ok())
        return;
    applyResult(report, libraryPath, &info->verdict);
    if (!info->verdict.ok())
        return;
    // Comes last, so it is named only for a library with no other problem. The report carries the
    // length in place of the text.
    if (report.mimeState == probeReport::textState::tooLong) {
        info->verdict.problem = loadProblem::mimeTooLong;
        info->verdict.length = report.mimeLength;
    }
}

// Entry i of the result belongs to libraryPaths[i] in whatever order the probes end: infos and
// jobs share that index, and waiting and running hold such indexes.
std::vector<pluginInfo> pluginProbe::describeAll(const std::vector<std::string>& libraryPaths,
                                                 int mostAtOnce) const
{
    struct job {
        std::string probe;
        loadVerdict file;
        std::unique_ptr<probeProcess> process;
    };
    std::vector<pluginInfo> infos;
    std::vector<job> jobs(libraryPaths.size());
    std::vector<size_t> waiting;
    for (size_t i = 0; i < libraryPaths.size(); ++i) {
        infos.push_back(fileInfo(libraryPaths[i]));
        jobs[i].file = examineFile(libraryPaths[i], &jobs[i].probe);
        if (jobs[i].file.ok())
            waiting.push_back(i);
        else
            infos[i].verdict = jobs[i].file;
    }
    // Each probe mostly waits (for the loader, for a plugin that hangs):
    // several run at once, a bounded number of them, all in this thread.
    const size_t most = static_cast<size_t>(std::max(1, mostAtOnce));
    size_t next = 0;
    std::vector<size_t> running;
    // Also serves a failed start, whose outcome carries startError. `run` refers into the process
    // object, so the reset has to stay last.
    auto finish = [&](size_t i) {
        const probeRunResult& run = jobs[i].process->outcome();
        mLastErrors = run.errors;
        probeReport report;
        infos[i].verdict = verdictOfRun(jobs[i].file, jobs[i].probe, run, &report);
        applyInfo(report, libraryPaths[i], &infos[i]);
        jobs[i].process.reset();
    };
    while (next < waiting.size() || !running.empty()) {
        // `most` is at least 1; with 0 nothing would be started and the outer loop would never
        // end.
        while (next < waiting.size() && running.size() < most) {
            const size_t i = waiting[next++];
            jobs[i].process.reset(new probeProcess);
            // A program that could not be run may still count as started: it is then finished
            // already, and the next service() returns true for it.
            if (jobs[i].process->start({jobs[i].probe, "info", libraryPaths[i]}, mTimeoutMs, kOutputLimit))
                running.push_back(i);
            else
                finish(i);
        }
        // Every start of this round failed and was finished on the spot: go on with those still
        // waiting, or leave the loop.
        if (running.empty())
            continue;
        std::vector<probeProcess*> processes;
        for (size_t i : running)
            processes.push_back(jobs[i].process.get());
        probeProcess::waitForAny(processes);
        // Each one is serviced, not just those with output, since an end or a time limit does not
        // show on a descriptor.
        for (auto it = running.begin(); it != running.end();) {
            if (jobs[*it].process->service()) {
                finish(*it);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    return infos;
}

} // namespace kelvo
