// kelvoreplay RECORDING PLUGIN.so [--host PATH] [--timeout MS]
//
// Plays the browser's side of RECORDING (written by the browser library's
// message recorder) against a fresh host that loads PLUGIN.so, and reports
// the first place where the host's messages differ from the recorded ones.
// Without --host, the host is the one built for PLUGIN.so's code, found as
// the viewer finds it: in this installation (bin/../libexec/kelvo), else in
// the build tree.
// Exit status: 0 no difference, 1 a difference, 2 the replay could not run,
// 3 the plugin could not be loaded.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kelvo/hostchooser.h"
#include "kelvo/pluginprobe.h"
#include "tools/replay/recordingreplayer.h"
#include "viewer/installlayout.h"

using namespace kelvo;

namespace {

const char kProgram[] = "kelvoreplay";

// Beside the outcomes of a replay.
const int kExitNotLoaded = 3;

const char kUsage[] = "usage: kelvoreplay [options] RECORDING PLUGIN.so\n"
                      "Plays the browser's side of the first host in RECORDING (written by\n"
                      "pluginviewer --record) against a fresh kelvomotifwrapper that loads PLUGIN.so,\n"
                      "and reports the first message that differs from the recorded one.\n"
                      "\n"
                      "  --host PATH            the kelvomotifwrapper to run\n"
                      "  --timeout MS           longest wait for each message from the host\n"
                      "  --help, --version\n"
                      "\n"
                      "A plugin that cannot be loaded (its host ends before its first message) is\n"
                      "checked by kelvopluginprobe, and the line says why instead of naming a\n"
                      "difference.\n"
                      "\n"
                      "Exit status: 0 no difference, 1 a difference, 2 the replay could not run (bad\n"
                      "command line, unreadable or cut-short recording, host not started), 3 the\n"
                      "plugin could not be loaded.\n";

void say(const std::string& line)
{
    fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

int usageError(const std::string& why)
{
    say(why + " (see --help)");
    return recordingReplayer::failed;
}

// Each line of a report on standard error, under the program's name.
void sayReport(const std::string& report)
{
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        say(report.substr(start, end - start));
        start = end + 1;
    }
}

// A verdict that explains a host that ended before its first message: the
// library, its entry point or NP_Initialize failed; not a check that could
// not be made, nor a plugin that fails only in its NP_Shutdown.
bool explainsTheHost(const loadVerdict& v)
{
    switch (v.problem) {
    case loadProblem::none:
    case loadProblem::mimeTooLong:
    case loadProblem::badReport:
    case loadProblem::cannotCheck: return false;
    case loadProblem::crashed:
    case loadProblem::exited:
    case loadProblem::hung: return v.stage != "shutdown";
    default: return true;
    }
}

} // namespace

int main(int argc, char** argv)
{
    replayOptions options;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("%s %s\n", kProgram, KELVO_VERSION);
            return 0;
        } else if (arg == "--host" || arg == "--timeout") {
            if (i + 1 >= argc)
                return usageError("option " + arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--host") {
                options.hostPath = value;
                continue;
            }
            char* end = nullptr;
            const long ms = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || ms <= 0 || ms > 24L * 3600 * 1000)
                return usageError("--timeout takes milliseconds, a whole number above 0: \"" + value + "\"");
            options.timeoutMs = static_cast<int>(ms);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (positional == 0) {
            options.recording = arg;
            ++positional;
        } else if (positional == 1) {
            options.pluginPath = arg;
            ++positional;
        } else {
            return usageError("too many arguments: \"" + arg + "\"");
        }
    }
    if (positional != 2)
        return usageError(positional == 0 ? "no recording and no plugin given" : "no plugin given");
    const std::string cannotLoad = options.pluginPath + ": the plugin could not be loaded: ";
    const std::string defaultHost = installLayout::hostPath();
    std::string probePath = pluginProbe::besideHost(defaultHost);
    if (probePath.empty())
        probePath = installLayout::probePath();
    const pluginProbe probe(probePath);
    if (options.hostPath.empty()) {
        // The host built for the plugin's code, as the browser would pick it.
        std::string why;
        if (!hostChooser(defaultHost).choose(options.pluginPath, &options.hostPath, &why)) {
            // A file that is no library at all, in the words the viewer
            // uses; else which code it is and which hosts there are.
            const loadVerdict verdict = probe.check(options.pluginPath);
            const std::string prefix = options.pluginPath + ": ";
            if (verdict.problem == loadProblem::unreadable || verdict.problem == loadProblem::notElf ||
                verdict.problem == loadProblem::notSharedLibrary)
                why = verdict.describe();
            else if (why.compare(0, prefix.size(), prefix) == 0)
                why = why.substr(prefix.size());
            say(cannotLoad + why);
            return kExitNotLoaded;
        }
    }
    // A host that goes away must not take the replay with it.
    signal(SIGPIPE, SIG_IGN);
    recordingReplayer replayer(options);
    std::string report;
    const recordingReplayer::outcome result = replayer.run(&report);
    if (result == recordingReplayer::same) {
        fputs(report.c_str(), stdout);
        return result;
    }
    // The host says nothing about a library it cannot load: the load check
    // finds out, in a process of its own, only once the host has failed.
    if (result == recordingReplayer::differs && replayer.hostSentNothing()) {
        const loadVerdict verdict = probe.check(options.pluginPath);
        if (explainsTheHost(verdict)) {
            say(cannotLoad + verdict.describe());
            return kExitNotLoaded;
        }
    }
    sayReport(report);
    return result;
}
