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

#include "kelvo/probereport.h"
#include "tools/pluginprobe/libraryprobe.h"

using namespace kelvo;

// A plugin that crashes must end this process with its signal, for the
// caller to see; and what a plugin leaks is not this program's fault.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}

namespace {

const char kUsage[] = "usage: kelvopluginprobe check LIBRARY\n"
                      "       kelvopluginprobe info LIBRARY\n";

const char kHelp[] = "Loads one NPAPI plugin library, with browser function tables of stub\n"
                     "functions, and reports each step on standard output. The browser side\n"
                     "(pluginviewer, the client library) runs it in a process of its own, in a\n"
                     "process group of its own and with a time limit, to learn whether a library\n"
                     "loads and what it is without running plugin code itself.\n"
                     "\n"
                     "check loads the library, calls NP_Initialize with tables of the later API's\n"
                     "full size, sees that it filled in NPP_New, and calls NP_Shutdown. info loads\n"
                     "it and asks NP_GetMIMEDescription and NP_GetValue for the name and the\n"
                     "description, and calls NP_Initialize only when one of them fails without it.\n"
                     "\n"
                     "The report is a \"kelvo-plugin-probe 1\" line, one \"stage\" line before each\n"
                     "step that runs plugin code (so that the last one says where a crash or a\n"
                     "hang happened), what the plugin answered, and a \"result\" line. What the\n"
                     "plugin itself writes to standard output goes to standard error.\n"
                     "\n"
                     "  --help, --version\n"
                     "\n"
                     "Exit status: 0 the report was written to its end, whatever the plugin did, 2\n"
                     "bad command line or no report could be started, 3 the report could not be\n"
                     "written. A plugin that crashes ends the probe with its signal, one that\n"
                     "calls exit with its status.\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return fflush(stdout) == 0 ? 0 : 2;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kelvopluginprobe %s, reports of version %d\n", KELVO_VERSION, probeReport::kVersion);
        return 0;
    }
    if (argc != 3 || (strcmp(argv[1], "check") != 0 && strcmp(argv[1], "info") != 0)) {
        fputs(kUsage, stderr);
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
