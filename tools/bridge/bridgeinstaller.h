// What kelvo-bridge does to a browser's plugin folder: puts a copy of the
// bridge library there for one real plugin, with the record beside it that
// names the plugin and the host (bridge/bridgerecord.h), lists, removes and
// renews them. A bridge is named after its plugin: libfoo.so gets
// libkelvobridge-foo.so.
#ifndef KELVO_TOOLS_BRIDGEINSTALLER_H
#define KELVO_TOOLS_BRIDGEINSTALLER_H

#include <string>
#include <vector>

namespace kelvo {

class bridgeInstaller {
public:
    // `bridgeLibrary` is the library to copy, `hostPath` the native host
    // the records name, `folder` the browser's plugin folder.
    bridgeInstaller(std::string bridgeLibrary, std::string hostPath, std::string folder);

    // ~/.mozilla/plugins.
    static std::string defaultFolder();
    // The folders QtWebKit looks for plugins in (its variables, the user's
    // folder, the system's).
    static std::vector<std::string> scannedFolders();
    // The bridge's file name for a plugin's file.
    static std::string bridgeNameFor(const std::string& pluginPath);

    // Each returns false with one line in *error; warnings go to *warnings.
    bool install(const std::string& pluginPath, std::string* bridgePath, std::vector<std::string>* warnings,
                 std::string* error) const;
    struct entry {
        std::string bridgePath;
        std::string pluginPath;
        bool pluginThere = false;
    };
    std::vector<entry> list() const;
    // A plugin's path or file name, or a bridge's file name or path.
    bool remove(const std::string& which, std::string* removed, std::string* error) const;
    // A fresh copy of the bridge library and the current host in every
    // record; the bridges renewed.
    bool update(std::vector<std::string>* renewed, std::string* error) const;

private:
    bool place(const std::string& pluginPath, const std::string& bridgePath, std::string* error) const;
    std::string mBridgeLibrary;
    std::string mHostPath;
    std::string mFolder;
};

} // namespace kelvo

#endif
