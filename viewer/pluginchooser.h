// Which plugin library the viewer shows and which host runs it: the plugin
// given (a path, a file name in the plugin folders or a MIME type one of
// them declares) or the first one in the folders for the document, what the
// probe or the plugin cache says of it, and the host built for its code.
// Also --list and --info, and, when the first host ends before it made the
// instance, the load check that says why.
#ifndef KELVO_VIEWER_PLUGINCHOOSER_H
#define KELVO_VIEWER_PLUGINCHOOSER_H

#include <memory>
#include <string>
#include <vector>

#include "kelvo/hostendreport.h"
#include "kelvo/pluginprobe.h"
#include "kelvo/pluginregistry.h"
#include "viewer/vieweroptions.h"

namespace kelvo {

class pluginChooser {
public:
    // The options are read as they are when each step runs.
    explicit pluginChooser(const viewerOptions& options);
    ~pluginChooser();
    pluginChooser(const pluginChooser&) = delete;
    pluginChooser& operator=(const pluginChooser&) = delete;

    // The host (the native one or the one given), the probe beside it and
    // the plugin folders; first of all.
    void setUpPlugins();
    // A single argument is the plugin rather than the document.
    bool namesPlugin(const std::string& argument) const;
    // The steps below print their one-line error and return false.
    // A path, a file name in the plugin folders, or a MIME type one of
    // them declares.
    bool resolvePlugin(const std::string& given);
    // No plugin given: the first in the folders for *mimeType (empty: the
    // viewer's fallback), else, with suffixMayDecide, for the suffix of the
    // document; *mimeType becomes the type that plugin gives the suffix.
    bool pickPlugin(std::string* mimeType, bool suffixMayDecide);
    // What the plugin is: a library that cannot be loaded stops here; a
    // type it does not declare is a warning (--strict-type: an error).
    // typeKnown: the type was given or detected, not the fallback.
    bool checkPlugin(const std::string& mimeType, bool typeKnown);
    bool chooseHost();
    // --list and --info: print; false when that failed or the plugin cannot
    // be used.
    bool list();
    bool info();
    // The first host ended before it made the instance: true when the
    // library itself cannot be loaded (said on stderr), and the viewer ends.
    bool explainLoadFailure(const hostEndReport& report);

    const std::string& hostPath() const { return mHostPath; }
    // The library for the host and the probe (empty until one is chosen),
    // and as the user knows it.
    const std::string& pluginPath() const { return mPluginPath; }
    const std::string& pluginShown() const { return mPluginShown; }

private:
    void scanFolders();
    std::string folderList() const;
    // The first usable plugin of `candidates`; those before it are said to
    // be passed over, each with its reason. Null when none is usable.
    const pluginInfo* firstUsable(const std::vector<const pluginInfo*>& candidates,
                                  const std::string& what) const;
    // With --verbose or --trace: which plugin was picked, from which folder.
    void sayPicked(const std::string& what, const pluginInfo& picked, const std::string& more = "") const;

    const viewerOptions& mOptions;
    std::string mHostPath;
    std::string mPluginPath;
    std::string mPluginShown;
    std::unique_ptr<pluginProbe> mProbe;
    std::unique_ptr<pluginRegistry> mRegistry;
    // The plugin folders have been scanned.
    bool mScanned;
};

} // namespace kelvo

#endif
