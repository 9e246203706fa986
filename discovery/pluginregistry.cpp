#include "kelvo/pluginregistry.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace kelvo {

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

// The cache keeps absolute paths only (a relative one means another file
// from another folder): a relative path is taken from the current folder.
std::string absolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        return path;
    std::string rest = path;
    while (rest.compare(0, 2, "./") == 0)
        rest = rest.substr(2);
    const std::string here = buffer;
    return rest.empty() || rest == "." ? here : (here == "/" ? "" : here) + "/" + rest;
}

std::vector<std::string> absoluteFolders(std::vector<std::string> folders)
{
    for (std::string& f : folders)
        f = absolutePath(f);
    return folders;
}

} // namespace

pluginRegistry::pluginRegistry(const pluginProbe& probe, std::vector<std::string> folders,
                               const std::string& cachePath)
    : mProbe(probe), mFolders(absoluteFolders(std::move(folders))), mCache(cachePath), mCacheRead(false),
      mMostAtOnce(pluginProbe::kMostAtOnce)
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

bool pluginRegistry::stillTrue(const pluginInfo& cached) const
{
    // A plugin judged hung under a shorter limit than the one in force now
    // may only have been slow: it is asked again.
    return cached.verdict.problem != loadProblem::hung || cached.verdict.timeoutMs >= mProbe.timeout();
}

pluginInfo pluginRegistry::describe(const std::string& path, bool fresh)
{
    openCache();
    const std::string key = absolutePath(path);
    if (const pluginInfo* cached = fresh ? nullptr : mCache.find(key)) {
        // A refusal is not taken from the cache: what the library was
        // refused for may have changed around the file (a library it
        // needs, installed since; the environment its NP_Initialize reads).
        if (cached->usable()) {
            pluginInfo info = *cached;
            info.path = path;
            return info;
        }
    }
    pluginInfo info = mProbe.describe(path);
    // A probe that could not run tells nothing about the file.
    if (info.verdict.problem != loadProblem::cannotCheck && info.size >= 0) {
        pluginInfo entry = info;
        entry.path = key;
        mCache.put(entry);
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
    // Those the cache cannot tell about: their places in mPlugins.
    std::vector<std::string> unknown;
    std::vector<size_t> places;
    for (const std::string& folder : mFolders) {
        for (const std::string& name : libraryNames(folder)) {
            const std::string path = folder + "/" + name;
            if (!names.insert(name).second || !files.insert(realPath(path)).second)
                continue;
            ++mCounts.found;
            const pluginInfo* cached = fresh ? nullptr : mCache.find(path);
            if (cached && stillTrue(*cached)) {
                ++mCounts.cached;
                mPlugins.push_back(*cached);
                continue;
            }
            ++mCounts.probed;
            unknown.push_back(path);
            places.push_back(mPlugins.size());
            mPlugins.emplace_back();
        }
    }
    // The entries of other folders stay in the cache as they are: a scan
    // of some folders adds and refreshes, and drops nothing.
    std::vector<pluginInfo> described = mProbe.describeAll(unknown, mMostAtOnce);
    for (size_t i = 0; i < described.size(); ++i) {
        if (described[i].verdict.problem != loadProblem::cannotCheck && described[i].size >= 0)
            mCache.put(described[i]);
        mPlugins[places[i]] = std::move(described[i]);
    }
    saveCache();
}

std::vector<const pluginInfo*> pluginRegistry::candidatesForMimeType(const std::string& type) const
{
    std::vector<const pluginInfo*> out;
    for (const pluginInfo& p : mPlugins) {
        if (p.forType(type))
            out.push_back(&p);
    }
    for (const pluginInfo& p : mPlugins) {
        if (!p.forType(type) && p.forType("*"))
            out.push_back(&p);
    }
    return out;
}

std::vector<const pluginInfo*> pluginRegistry::candidatesForSuffix(const std::string& suffix) const
{
    std::vector<const pluginInfo*> out;
    for (const pluginInfo& p : mPlugins) {
        if (p.forSuffix(suffix))
            out.push_back(&p);
    }
    return out;
}

std::string pluginRegistry::folderOf(const pluginInfo& info) const
{
    const size_t slash = info.path.rfind('/');
    return slash == std::string::npos ? std::string() : info.path.substr(0, slash);
}

namespace {

const pluginInfo* firstUsable(const std::vector<const pluginInfo*>& candidates)
{
    for (const pluginInfo* p : candidates) {
        if (p->usable())
            return p;
    }
    return nullptr;
}

} // namespace

const pluginInfo* pluginRegistry::forMimeType(const std::string& type) const
{
    return firstUsable(candidatesForMimeType(type));
}

const pluginInfo* pluginRegistry::forSuffix(const std::string& suffix) const
{
    return firstUsable(candidatesForSuffix(suffix));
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

} // namespace kelvo
