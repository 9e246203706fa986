// Where plugins live: the folders a browser looks in, in the order browsers
// used, in this one place.
//
//   1. each entry of $MOZ_PLUGIN_PATH (colon-separated), in its order
//   2. ~/.mozilla/plugins
//   3. /usr/lib/mozilla/plugins
//   4. /usr/lib/browser-plugins
//   5. this installation's own plugin folder
//
// A plugin found earlier wins over one found later: for a MIME type, and for
// a file name that is in more than one folder. A caller may replace the
// whole list (the viewer's --plugin-path).
#ifndef KELVO_PLUGINFOLDERS_H
#define KELVO_PLUGINFOLDERS_H

#include <string>
#include <vector>

#include "kelvo/export.h"

namespace kelvo {

namespace pluginFolders {

// The list for these values of $MOZ_PLUGIN_PATH and $HOME (null: unset);
// empty entries and repeated folders are left out.
KELVO_API std::vector<std::string> standard(const char* mozPluginPath, const char* home,
                                            const std::string& ownFolder);
// The same from this process's environment.
KELVO_API std::vector<std::string> standard(const std::string& ownFolder);
// "A:B:C" as a list, empty entries left out.
KELVO_API std::vector<std::string> split(const std::string& colonSeparated);

} // namespace pluginFolders

} // namespace kelvo

#endif
