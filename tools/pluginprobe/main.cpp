// kelvopluginprobe: loads one plugin library in a process of its own, for the
// browser side, which must not run plugin code itself to learn whether a
// library loads and what it is. The caller gives it a time limit and a
// process group; this program only reports, on standard output, in the
// form of browser/probereport.h.
//
//   kelvopluginprobe check LIBRARY   load, NP_Initialize, NP_Shutdown
//   kelvopluginprobe info LIBRARY    name, description, MIME description, then
//                                    NP_Initialize and NP_Shutdown as in check
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "browser/probereport.h"
#include "tools/pluginprobe/libraryprobe.h"

// A plugin that crashes must end this process with its signal, for the
// caller to see; and what a plugin leaks is not this program's fault.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kelvopluginprobe %s, reports of version %d\n", KELVO_VERSION, probeReport::kVersion);
        return 0;
    }
    if (argc != 3 || (strcmp(argv[1], "check") != 0 && strcmp(argv[1], "info") != 0)) {
        fprintf(stderr, "usage: kelvopluginprobe check|info LIBRARY\n");
        return 2;
    }
    // The report keeps standard output to itself: what the plugin prints
    // there goes to standard error instead.
    const int report = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || dup2(2, 1) < 0) {
        perror("kelvopluginprobe");
        return 2;
    }
    const std::string head = probeReport::header();
    if (write(report, head.data(), head.size()) != static_cast<ssize_t>(head.size()))
        return 3;
    // A file is meant: without a slash the loader would search its own
    // folders for the name instead.
    std::string library = argv[2];
    if (library.find('/') == std::string::npos)
        library = "./" + library;
    libraryProbe probe(report);
    return strcmp(argv[1], "check") == 0 ? probe.check(library.c_str()) : probe.info(library.c_str());
}
