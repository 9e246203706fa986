// kelvoreplay RECORDING PLUGIN.so [--host PATH] [--timeout MS]
//
// Plays the browser's side of RECORDING (written by the browser library's
// message recorder) against a fresh host that loads PLUGIN.so, and reports
// the first place where the host's messages differ from the recorded ones.
// Without --host, the host is the one built for PLUGIN.so's code.
// Exit status: 0 no difference, 1 a difference, 2 the replay could not run.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "browser/hostchooser.h"
#include "tools/replay/recordingreplayer.h"

namespace {

const char kUsage[] =
    "usage: kelvoreplay [options] RECORDING PLUGIN.so\n"
    "Plays the browser's side of the first host in RECORDING (written by\n"
    "pluginviewer --record) against a fresh kelvomotifwrapper that loads PLUGIN.so,\n"
    "and reports the first message that differs from the recorded one.\n"
    "\n"
    "  --host PATH            the kelvomotifwrapper to run\n"
    "  --timeout MS           longest wait for each message from the host\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 no difference, 1 a difference, 2 the replay could not run (bad\n"
    "command line, unreadable or cut-short recording, host not started).\n";

int usage()
{
    fputs(kUsage, stderr);
    return 2;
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
            printf("kelvoreplay %s\n", KELVO_VERSION);
            return 0;
        } else if (arg == "--host" && i + 1 < argc) {
            options.hostPath = argv[++i];
        } else if (arg == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            const long ms = strtol(argv[++i], &end, 10);
            if (!end || *end || ms <= 0)
                return usage();
            options.timeoutMs = static_cast<int>(ms);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (positional == 0) {
            options.recording = arg;
            ++positional;
        } else if (positional == 1) {
            options.pluginPath = arg;
            ++positional;
        } else {
            return usage();
        }
    }
    if (positional != 2)
        return usage();
    if (options.hostPath.empty()) {
        // The host built for the plugin's code, as the browser would pick it.
        std::string why;
        if (!hostChooser(KELVO_DEFAULT_HOST).choose(options.pluginPath, &options.hostPath, &why)) {
            fprintf(stderr, "cannot replay: %s\n", why.c_str());
            return recordingReplayer::failed;
        }
    }
    // A host that goes away must not take the replay with it.
    signal(SIGPIPE, SIG_IGN);
    recordingReplayer replayer(options);
    std::string report;
    const recordingReplayer::outcome result = replayer.run(&report);
    fputs(report.c_str(), result == recordingReplayer::same ? stdout : stderr);
    return result;
}
