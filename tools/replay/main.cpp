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

int usage()
{
    fprintf(stderr, "usage: kelvoreplay RECORDING PLUGIN.so [--host PATH] [--timeout MS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    replayOptions options;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc) {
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
