#include "browser/pluginregistry.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> libraryNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.' || !endsWith(name, ".so"))
            continue;
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

} // namespace

pluginRegistry::pluginRegistry(const pluginProbe& probe, std::vector<std::string> folders,
                               const std::string& cachePath)
    : mProbe(probe), mFolders(std::move(folders)), mCache(cachePath), mCacheRead(false)
{
    mCache.setProbeIdentity(pluginCache::probeIdentity(probe.nativeProbe()));
}

void pluginRegistry::openCache()
{
    if (mCacheRead)
        return;
    mCacheRead = true;
    struct stat st;
    if (mCache.path().empty() || stat(mCache.path().c_str(), &st) != 0)
        return; // none yet: nothing to say
    std::string why;
    if (!mCache.load(&why))
        mCacheProblem = "the plugin cache is not used and will be made again: " + why;
}

void pluginRegistry::saveCache()
{
    std::string why;
    if (mCache.changed() && !mCache.path().empty() && !mCache.save(&why))
        mCacheProblem = "the plugin cache cannot be written: " + why;
}

pluginInfo pluginRegistry::describe(const std::string& path, bool fresh)
{
    openCache();
    if (const pluginInfo* cached = fresh ? nullptr : mCache.find(path)) {
        const loadProblem p = cached->verdict.problem;
        if (p != loadProblem::missingDependency && p != loadProblem::loaderError)
            return *cached;
    }
    pluginInfo info = mProbe.describe(path);
    // A probe that could not run tells nothing about the file.
    if (info.verdict.problem != loadProblem::cannotCheck && info.size >= 0) {
        mCache.put(info);
        saveCache();
    }
    return info;
}

void pluginRegistry::scan(bool fresh)
{
    openCache();
    mPlugins.clear();
    mCounts = scanCounts();
    std::set<std::string> names, files;
    for (const std::string& folder : mFolders) {
        for (const std::string& name : libraryNames(folder)) {
            const std::string path = folder + "/" + name;
            if (!names.insert(name).second || !files.insert(realPath(path)).second)
                continue;
            ++mCounts.found;
            if (const pluginInfo* cached = fresh ? nullptr : mCache.find(path)) {
                ++mCounts.cached;
                mPlugins.push_back(*cached);
                continue;
            }
            ++mCounts.probed;
            pluginInfo info = mProbe.describe(path);
            if (info.verdict.problem != loadProblem::cannotCheck && info.size >= 0)
                mCache.put(info);
            mPlugins.push_back(std::move(info));
        }
    }
    saveCache();
}

const pluginInfo* pluginRegistry::forMimeType(const std::string& type) const
{
    for (const pluginInfo& p : mPlugins) {
        if (p.usable() && p.forType(type))
            return &p;
    }
    for (const pluginInfo& p : mPlugins) {
        if (p.usable() && p.forType("*"))
            return &p;
    }
    return nullptr;
}

const pluginInfo* pluginRegistry::forSuffix(const std::string& suffix) const
{
    for (const pluginInfo& p : mPlugins) {
        if (p.usable() && p.forSuffix(suffix))
            return &p;
    }
    return nullptr;
}

const pluginInfo* pluginRegistry::byFileName(const std::string& name) const
{
    for (const std::string& candidate : {name, name + ".so", "lib" + name + ".so"}) {
        for (const pluginInfo& p : mPlugins) {
            if (p.fileName() == candidate)
                return &p;
        }
    }
    return nullptr;
}
