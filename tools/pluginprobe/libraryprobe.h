// What kelvopluginprobe does with one library: loads it as the host does and
// writes the report (browser/probereport.h) line by line as it goes, each
// stage before the plugin code of that stage runs, so that the caller still
// knows where plugin code crashed or hung.
#ifndef KELVO_PLUGINPROBE_LIBRARYPROBE_H
#define KELVO_PLUGINPROBE_LIBRARYPROBE_H

#include <stddef.h>

#include <string>

#include "tools/pluginprobe/browserstubs.h"

namespace kelvo {

class libraryProbe {
public:
    // The longest MIME description reported; longer ones are reported by
    // their length only. Real plugins stay well below 64 KiB.
    static constexpr size_t kMimeLimit = 256 * 1024;
    // Names and descriptions are cut to this.
    static constexpr size_t kTextLimit = 64 * 1024;

    // The report goes to `reportFd`.
    explicit libraryProbe(int reportFd);

    // dlopen, NP_Initialize with full tables, a check of NPP_New, and
    // NP_Shutdown. The exit status for the program.
    int check(const char* path);
    // dlopen, NP_GetMIMEDescription and NP_GetValue for the name and the
    // description, then NP_Initialize (asked again after it when they
    // failed without it), the check of NPP_New and NP_Shutdown.
    int info(const char* path);

private:
    void say(const std::string& key, const std::string& value = std::string());
    // Loads the library and finds NP_Initialize; false after its result line.
    bool load(const char* path);
    // NP_Initialize; false after its result line.
    bool initialize();
    void shutdown();
    void askMime();
    void askText(int variable, const char* key, bool* have);
    int finish();

    int mReport;
    void* mLibrary;
    void* mInitialize;
    browserStubs::laterBrowserFuncs mBrowser;
    browserStubs::roomyPluginFuncs mPlugin;
    bool mHaveMime;
    bool mHaveName;
    bool mHaveDescription;
};

} // namespace kelvo

#endif
