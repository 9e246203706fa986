// The plugins a browser can use: found in the plugin folders, described by
// the probe (out of process) or taken from the cache, and picked for a
// document by its MIME type or its file suffix.
//
//   pluginRegistry registry(probe, pluginFolders::standard(own), pluginCache::defaultPath());
//   registry.scan();
//   if (const pluginInfo* p = registry.forMimeType("application/x-foo")) start(p->path);
//
// Relative folders are taken from the current folder, so that the cache
// keeps absolute paths. A folder's plugins are its *.so files (links followed), in name order; the
// folders are taken in their order. A file name seen in an earlier folder
// hides the same name later, as browsers did, and so does a second name for
// the same file. For a MIME type or a suffix the first usable plugin that
// declares it wins; a plugin that declares "*" is taken only when no plugin
// declares the type itself.
#ifndef KELVO_PLUGINREGISTRY_H
#define KELVO_PLUGINREGISTRY_H

#include <string>
#include <vector>

#include "kelvo/export.h"
#include "kelvo/plugincache.h"
#include "kelvo/plugininfo.h"
#include "kelvo/pluginprobe.h"

namespace kelvo {

class KELVO_API pluginRegistry {
public:
    // `cachePath` empty: no cache.
    pluginRegistry(const pluginProbe& probe, std::vector<std::string> folders, const std::string& cachePath);

    const std::vector<std::string>& folders() const { return mFolders; }

    struct scanCounts {
        int found = 0;  // plugin files in the folders
        int cached = 0; // described from the cache
        int probed = 0; // described by running the probe
    };
    // Looks through the folders again. The cache is read first (not used
    // with `fresh`) and written after when something new was learnt; its
    // trouble does not stop the scan and is in cacheProblem(). The entries
    // of folders the scan does not look in are kept. A plugin the cache
    // says hung under a shorter time limit than the probe's now is asked
    // again. The plugins the cache cannot tell about are probed several
    // at a time (setMostAtOnce).
    void scan(bool fresh = false);
    void setMostAtOnce(int most) { mMostAtOnce = most; }
    const scanCounts& counts() const { return mCounts; }
    const std::string& cacheProblem() const { return mCacheProblem; }
    const std::string& cachePath() const { return mCache.path(); }

    // What scan() found, in folder order.
    const std::vector<pluginInfo>& plugins() const { return mPlugins; }

    const pluginInfo* forMimeType(const std::string& type) const;
    const pluginInfo* forSuffix(const std::string& suffix) const;
    // Every plugin that declares the type (then those that declare "*"), or
    // the suffix, usable or not, in the order they are chosen in: for a
    // caller that says which ones it passed over, and why.
    std::vector<const pluginInfo*> candidatesForMimeType(const std::string& type) const;
    std::vector<const pluginInfo*> candidatesForSuffix(const std::string& suffix) const;
    // The folder a plugin of the scan was found in.
    std::string folderOf(const pluginInfo& info) const;
    // A plugin of that file name ("libfoo.so"; also "libfoo" and "foo").
    const pluginInfo* byFileName(const std::string& name) const;

    // One library anywhere, through the cache. With `fresh`, an entry of
    // the cache is not used. Neither is one that says the library cannot be
    // used: what it was refused for may have changed around the file (a
    // library it needs, installed since; the environment NP_Initialize
    // reads), which a scan's entry does not see.
    pluginInfo describe(const std::string& path, bool fresh = false);

private:
    void openCache();
    void saveCache();
    // A cache entry that needs no new look.
    bool stillTrue(const pluginInfo& cached) const;

    const pluginProbe& mProbe;
    std::vector<std::string> mFolders;
    pluginCache mCache;
    bool mCacheRead;
    std::string mCacheProblem;
    std::vector<pluginInfo> mPlugins;
    scanCounts mCounts;
    int mMostAtOnce;
};

} // namespace kelvo

#endif
