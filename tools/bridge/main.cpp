// kelvo-bridge: puts bridges for NPAPI plugins into a browser's plugin
// folder, so that browsers which load plugins in their own process
// (QtWebKit) run them in the plugin host instead.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/bridge/bridgeinstaller.h"
#include "viewer/installlayout.h"

using namespace kelvo;

namespace {

// Printed to standard output with status 0 for --help, and by usage() to standard error with
// status 1.
const char kUsage[] = "usage: kelvo-bridge install PLUGIN.so [--into DIR]\n"
                      "       kelvo-bridge list [--into DIR]\n"
                      "       kelvo-bridge remove PLUGIN.so|BRIDGE [--into DIR]\n"
                      "       kelvo-bridge update [--into DIR]\n"
                      "Puts a bridge for an NPAPI plugin into a browser's plugin folder. Browsers\n"
                      "that load plugins into their own process and show only windowless ones\n"
                      "(QtWebKit: qutebrowser with its webkit backend, QWebView programs) then\n"
                      "run the real plugin in the plugin host, in a process of its own, and show\n"
                      "its window in the page. The plugin itself is never loaded by the browser.\n"
                      "\n"
                      "install copies the bridge into the folder as libkelvobridge-NAME.so for\n"
                      "libNAME.so, with a record of the real plugin beside it\n"
                      "(libkelvobridge-NAME.so.kelvo). The plugin is loaded once, in a process of\n"
                      "its own, to check that it can be used. It warns when the plugin itself lies\n"
                      "in a folder the browser looks in: the browser would load it directly too.\n"
                      "\n"
                      "list shows the bridges in the folder and the plugins they stand for; remove\n"
                      "takes away the bridge of a plugin (its path or file name) or the bridge\n"
                      "named; update renews every bridge in the folder from this installation,\n"
                      "after an upgrade.\n"
                      "\n"
                      "  --into DIR  the plugin folder (default ~/.mozilla/plugins)\n"
                      "  --help      this text\n"
                      "  --version   the version\n"
                      "\n"
                      "A plugin for 32-bit x86 runs in the 32-bit host, when that is installed.\n"
                      "A browser finds new bridges when it starts.\n"
                      "\n"
                      "Exit status: 0 when done, 1 for a wrong command line, 2 when the plugin\n"
                      "cannot be used or the folder cannot be written.\n";

// Asks the kernel for the running executable instead of trusting argv[0], so neither the working
// directory nor PATH matters. Started from /usr/bin/kelvo-bridge it gives /usr/bin, without a
// trailing slash; when the link cannot be read it falls back to the working directory.
std::string programFolder()
{
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back: n is at most sizeof self - 1
    // and self[n] stays inside the array.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    std::string path = self;
    return path.substr(0, path.rfind('/'));
}

// The installed bridge library beside this installation, else the build's.
std::string bridgeLibrary()
{
    // The macro has to be a string literal, since it is joined to "/" at compile time, and it is a
    // path relative to the program's folder.
    const std::string installed = programFolder() + "/" KELVO_BRIDGE_FROM_BINDIR;
    // Only the installed copy is tested for being readable. The build's path is returned untested,
    // so a missing library shows up only when the installer uses it.
    return access(installed.c_str(), R_OK) == 0 ? installed : std::string(KELVO_BUILD_BRIDGE_PATH);
}

// Returns the status for a wrong command line, so that main can print and leave in one statement.
int usage()
{
    fputs(kUsage, stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    std::string folder = bridgeInstaller::defaultFolder();
    // Options may stand before or after the command and its operand. They act in the order given:
    // --help wins over a wrong option after it, but not over one before it.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            printf("kelvo-bridge %s\n", KELVO_VERSION);
            return 0;
        }
        if (a == "--into") {
            // Steps on to the folder and ends with the usage when nothing follows. The next
            // argument is taken as it is, even one that begins with "--".
            if (++i == argc)
                return usage();
            folder = argv[i];
        } else if (a.compare(0, 7, "--into=") == 0) {
            // "--into=" has 7 characters, so "--into=/tmp/p" leaves "/tmp/p". A later --into
            // replaces an earlier one.
            folder = a.substr(7);
        } else if (a.compare(0, 2, "--") == 0) {
            // Two dashes make an option; a word such as "-x" is kept as a command or operand.
            return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return usage();
    // The records name the host by a path without "bin/..".
    std::string host = installLayout::hostPath();
    // With a null buffer realpath allocates the result, which is freed here once copied. It also
    // follows symbolic links. When it fails, for instance because no host is there, the unresolved
    // path is kept.
    if (char* resolved = realpath(host.c_str(), nullptr)) {
        host = resolved;
        free(resolved);
    }
    const bridgeInstaller installer(bridgeLibrary(), host, folder);
    const std::string& command = args[0];
    std::string error;
    // The size counts the command itself, so 2 means one operand. A known command with the wrong
    // number of operands matches none of the branches and reaches the usage at the end.
    if (command == "install" && args.size() == 2) {
        std::string bridge;
        std::vector<std::string> warnings;
        if (!installer.install(args[1], &bridge, &warnings, &error)) {
            fprintf(stderr, "kelvo-bridge: %s\n", error.c_str());
            return 2;
        }
        // Warnings do not change the exit status, and they go to standard error so that standard
        // output holds just the bridge's path for a calling script.
        for (const std::string& w : warnings)
            fprintf(stderr, "kelvo-bridge: warning: %s\n", w.c_str());
        printf("%s\n", bridge.c_str());
        return 0;
    }
    if (command == "list" && args.size() == 1) {
        // An empty folder list prints nothing and still counts as done.
        for (const bridgeInstaller::entry& e : installer.list())
            printf("%s -> %s%s\n", e.bridgePath.c_str(), e.pluginPath.c_str(),
                   e.pluginThere ? "" : " (missing)");
        return 0;
    }
    if (command == "remove" && args.size() == 2) {
        std::string removed;
        if (!installer.remove(args[1], &removed, &error)) {
            fprintf(stderr, "kelvo-bridge: %s\n", error.c_str());
            return 2;
        }
        printf("removed %s\n", removed.c_str());
        return 0;
    }
    if (command == "update" && args.size() == 1) {
        std::vector<std::string> renewed;
        // The renewed bridges are printed only when the whole update succeeds; on failure just the
        // error line appears.
        if (!installer.update(&renewed, &error)) {
            fprintf(stderr, "kelvo-bridge: %s\n", error.c_str());
            return 2;
        }
        for (const std::string& r : renewed)
            printf("%s\n", r.c_str());
        return 0;
    }
    return usage();
}
