// pluginviewer: shows one NPAPI plugin, run out of process by
// kelvomotifwrapper, in a window of its own.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "viewer/pluginviewer.h"
#include "viewer/vieweroptions.h"

using namespace kelvo;

int main(int argc, char** argv)
{
    viewerOptions options;
    if (!options.parse(argc, argv)) {
        fprintf(stderr, "pluginviewer: %s (see --help)\n", options.error().c_str());
        return pluginViewer::kExitUsage;
    }
    if (options.helpRequested()) {
        fputs(viewerOptions::usage("pluginviewer").c_str(), stdout);
        return pluginViewer::kExitDone;
    }
    if (options.versionRequested()) {
        printf("pluginviewer %s\n", KELVO_VERSION);
        return pluginViewer::kExitDone;
    }
    // A closed standard output (plugin output) is an error to report, not a
    // reason to die.
    signal(SIGPIPE, SIG_IGN);
    pluginViewer viewer(options);
    if (options.listRequested())
        return viewer.list();
    if (options.infoRequested())
        return viewer.info();
    return viewer.run();
}
