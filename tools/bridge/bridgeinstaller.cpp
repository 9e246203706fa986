#include "tools/bridge/bridgeinstaller.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "bridge/bridgerecord.h"
#include "kelvo/hostchooser.h"
#include "kelvo/pluginfolders.h"
#include "kelvo/pluginprobe.h"

namespace kelvo {

using bridge::bridgeRecord;

namespace {
const char kPrefix[] = "libkelvobridge-";

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

bool makeFolders(const std::string& folder)
{
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool copyFile(const std::string& from, const std::string& to)
{
    const std::string temporary = to + ".new";
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            return false;
        out << in.rdbuf();
        if (!out.flush())
            return false;
    }
    chmod(temporary.c_str(), 0755);
    return rename(temporary.c_str(), to.c_str()) == 0;
}
} // namespace

bridgeInstaller::bridgeInstaller(std::string bridgeLibrary, std::string hostPath, std::string folder)
    : mBridgeLibrary(std::move(bridgeLibrary)), mHostPath(std::move(hostPath)), mFolder(std::move(folder))
{
}

std::string bridgeInstaller::defaultFolder()
{
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.mozilla/plugins";
}

std::vector<std::string> bridgeInstaller::scannedFolders()
{
    std::vector<std::string> folders;
    for (const char* variable : {"QTWEBKIT_PLUGIN_PATH", "MOZ_PLUGIN_PATH"}) {
        if (const char* value = getenv(variable))
            for (const std::string& folder : pluginFolders::split(value))
                folders.push_back(folder);
    }
    folders.push_back(defaultFolder());
    for (const char* system :
         {"/usr/lib/browser-plugins", "/usr/lib/mozilla/plugins", "/usr/lib64/browser-plugins",
          "/usr/lib64/mozilla/plugins", "/usr/lib/x86_64-linux-gnu/mozilla/plugins",
          "/usr/local/lib/mozilla/plugins", "/usr/lib/nsbrowser/plugins", "/usr/lib/firefox/plugins"})
        folders.push_back(system);
    return folders;
}

std::string bridgeInstaller::bridgeNameFor(const std::string& pluginPath)
{
    std::string name = pluginPath.substr(pluginPath.rfind('/') + 1);
    if (name.compare(0, 3, "lib") == 0)
        name = name.substr(3);
    const size_t so = name.rfind(".so");
    if (so != std::string::npos && so > 0)
        name = name.substr(0, so);
    return kPrefix + name + ".so";
}

bool bridgeInstaller::place(const std::string& pluginPath, const std::string& bridgePath,
                            std::string* error) const
{
    if (!copyFile(mBridgeLibrary, bridgePath)) {
        *error = bridgePath + ": the bridge cannot be written there (from " + mBridgeLibrary + ")";
        return false;
    }
    bridgeRecord record;
    record.pluginPath = pluginPath;
    record.hostPath = mHostPath;
    return record.write(bridgeRecord::pathFor(bridgePath), error);
}

bool bridgeInstaller::install(const std::string& pluginPath, std::string* bridgePath,
                              std::vector<std::string>* warnings, std::string* error) const
{
    const std::string real = canonical(pluginPath);
    if (real.empty()) {
        *error = pluginPath + ": no such file";
        return false;
    }
    if (access(bridgeRecord::pathFor(real).c_str(), F_OK) == 0) {
        *error = real + ": this is a bridge itself, not a plugin";
        return false;
    }
    std::string host;
    if (!hostChooser(mHostPath).choose(real, &host, error))
        return false;
    // Loaded once here, in a process of its own, as the browser would
    // through the bridge: a library that cannot be used gets no bridge.
    const pluginInfo info = pluginProbe(pluginProbe::besideHost(mHostPath)).describe(real);
    if (!info.usable()) {
        *error = real + ": the plugin could not be loaded: " + info.verdict.describe();
        return false;
    }
    if (!makeFolders(mFolder)) {
        *error = mFolder + ": the folder cannot be made";
        return false;
    }
    *bridgePath = mFolder + "/" + bridgeNameFor(real);
    if (!place(real, *bridgePath, error))
        return false;
    const std::string home = canonical(folderOf(real));
    for (const std::string& folder : scannedFolders()) {
        if (!home.empty() && canonical(folder) == home) {
            warnings->push_back(real + " lies in " + folder +
                                ", a folder the browser looks for plugins in: the browser loads it from "
                                "there directly too, into its own process. Move the plugin out of it.");
            break;
        }
    }
    return true;
}

std::vector<bridgeInstaller::entry> bridgeInstaller::list() const
{
    std::vector<entry> out;
    DIR* dir = opendir(mFolder.c_str());
    if (!dir)
        return out;
    while (dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        const size_t suffix = sizeof bridgeRecord::kSuffix - 1;
        if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0 || name.size() <= suffix ||
            name.compare(name.size() - suffix, suffix, bridgeRecord::kSuffix) != 0)
            continue;
        bridgeRecord record;
        if (!record.read(mFolder + "/" + name, nullptr))
            continue;
        entry e;
        e.bridgePath = mFolder + "/" + name.substr(0, name.size() - suffix);
        e.pluginPath = record.pluginPath;
        e.pluginThere = access(record.pluginPath.c_str(), R_OK) == 0;
        out.push_back(e);
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const entry& a, const entry& b) { return a.bridgePath < b.bridgePath; });
    return out;
}

bool bridgeInstaller::remove(const std::string& which, std::string* removed, std::string* error) const
{
    const std::string real = canonical(which);
    for (const entry& e : list()) {
        const std::string name = e.bridgePath.substr(e.bridgePath.rfind('/') + 1);
        const std::string pluginName = e.pluginPath.substr(e.pluginPath.rfind('/') + 1);
        if (e.pluginPath == which || (!real.empty() && e.pluginPath == real) || name == which ||
            pluginName == which || e.bridgePath == which) {
            ::remove(bridgeRecord::pathFor(e.bridgePath).c_str());
            ::remove(e.bridgePath.c_str());
            *removed = e.bridgePath;
            return true;
        }
    }
    *error = which + ": no bridge for it in " + mFolder;
    return false;
}

bool bridgeInstaller::update(std::vector<std::string>* renewed, std::string* error) const
{
    for (const entry& e : list()) {
        if (!place(e.pluginPath, e.bridgePath, error))
            return false;
        renewed->push_back(e.bridgePath);
    }
    return true;
}

} // namespace kelvo
