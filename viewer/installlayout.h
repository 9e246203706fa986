// Where the programs in bin/ find the rest of their installation: the host,
// the plugin probe and the plugin folder, relative to the running
// executable's own directory (bin/../libexec/kelvo/kelvomotifwrapper, ...),
// so that an installed or unpacked tree works wherever it was put. A program
// run from the build tree, where nothing is laid out that way, gets the
// build tree's own host, probe and sample plugin folder instead.
//
// Shared by pluginviewer and kelvoreplay.
#ifndef KELVO_VIEWER_INSTALLLAYOUT_H
#define KELVO_VIEWER_INSTALLLAYOUT_H

#include <string>

namespace kelvo {

class installLayout {
public:
    // The native host: ../libexec/kelvo/kelvomotifwrapper from the directory
    // of the running executable when that exists, else the host of the build
    // tree. The 32-bit x86 host is in i386/ beside it (browser/hostchooser.h).
    static std::string hostPath();
    // The same for the plugin probe (kelvopluginprobe, beside the host).
    static std::string probePath();
    // This installation's own plugin folder (lib/kelvo/plugins), or the
    // sample plugin's folder of the build tree; without "bin/.." in it, as
    // the plugins' paths are shown.
    static std::string pluginFolder();
};

} // namespace kelvo

#endif
