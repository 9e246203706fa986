/*
 * Finds the host, the probe and the plugin folder by one rule: a path built from the running
 * executable's directory if it is accessible there, else the path compiled in for the build tree.
 */
#include "viewer/installlayout.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace kelvo {

namespace {

// `installed` relative to the running executable's directory when it is
// there, else `built`.
std::string besideExecutable(const char* installed, const char* built)
{
    char self[PATH_MAX];
    // readlink() adds no terminator, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            const std::string path = dir.substr(0, slash + 1) + installed;
            // X_OK means runnable for a program and searchable for a folder, so one test serves
            // both.
            if (access(path.c_str(), X_OK) == 0)
                return path;
        }
    }
    return built;
}

} // namespace

std::string installLayout::hostPath()
{
    return besideExecutable(KELVO_HOST_FROM_BINDIR, KELVO_BUILD_HOST_PATH);
}

std::string installLayout::probePath()
{
    return besideExecutable(KELVO_PROBE_FROM_BINDIR, KELVO_BUILD_PROBE_PATH);
}

std::string installLayout::pluginFolder()
{
    const std::string folder = besideExecutable(KELVO_PLUGINS_FROM_BINDIR, KELVO_BUILD_PLUGIN_FOLDER);
    char resolved[PATH_MAX];
    return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

} // namespace kelvo
