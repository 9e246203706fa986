/*
 * Finds out which real plugin the bridge stands for and keeps the answer in one heap object until
 * it is dropped. The bridge library's own path leads to a record, the record names host and
 * plugin, and the cache or else a probe supplies name, description and MIME types. A failure goes
 * into the problem text, so the caller gets an object either way.
 */
#include "bridge/realplugin.h"

#include <dlfcn.h>
#include <stdio.h>

#include "kelvo/plugincache.h"
#include "kelvo/pluginprobe.h"

namespace kelvo {
namespace bridge {

std::string bridgeLibraryPath()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&bridgeLibraryPath), &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

static realPlugin* lookUp()
{
    realPlugin* plugin = new realPlugin;
    const std::string self = bridgeLibraryPath();
    if (!plugin->record.read(bridgeRecord::pathFor(self), &plugin->problem))
        return plugin;
    plugin->known = true;
    const std::string probePath = pluginProbe::besideHost(plugin->record.hostPath);
    pluginCache cache(pluginCache::defaultPath());
    cache.setProbeIdentity(pluginCache::probeIdentity(probePath));
    cache.load();
    pluginInfo info;
    if (const pluginInfo* cached = cache.find(plugin->record.pluginPath)) {
        info = *cached;
    } else {
        info = pluginProbe(probePath).describe(plugin->record.pluginPath);
        cache.put(info);
        cache.save();
    }
    // The fields below are still filled in, so an unusable plugin keeps its name and types.
    if (!info.usable())
        plugin->problem = plugin->record.pluginPath + ": " + info.verdict.describe();
    plugin->name = info.hasName ? info.name : info.fileName();
    plugin->description = info.hasDescription ? info.description : "";
    plugin->mimeDescription = info.mimeDescription;
    return plugin;
}

namespace {
realPlugin* plugin = nullptr;
}

const realPlugin& theRealPlugin()
{
    if (!plugin) {
        plugin = lookUp();
        if (!plugin->problem.empty())
            fprintf(stderr, "kelvo-bridge: %s\n", plugin->problem.c_str());
    }
    return *plugin;
}

// References handed out by theRealPlugin() dangle after this.
void forgetRealPlugin()
{
    delete plugin;
    plugin = nullptr;
}

} // namespace bridge
} // namespace kelvo
