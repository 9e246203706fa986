// How the viewer shows what plugins are: --info's table, --list's lines,
// and both as JSON.
#ifndef KELVO_VIEWER_PLUGINLISTING_H
#define KELVO_VIEWER_PLUGINLISTING_H

#include <string>
#include <vector>

#include "kelvo/plugininfo.h"

namespace kelvo {

namespace pluginListing {

// Name, description, file, architecture and the MIME table, aligned, then
// the toolkit and XEmbed as far as the file tells (libraryImports).
// What the plugin says is shown through terminalText.
std::string table(const pluginInfo& info);
// "PATH (64-bit x86-64): NAME: text/plain, application/x-foo", or
// "PATH (ARCHITECTURE): not usable: WHY"; without the architecture when
// the file has no ELF header. What the plugin says is shown through
// terminalText, so that each plugin is one line.
std::string line(const pluginInfo& info);
// Text for a terminal: control characters (C0, DEL, and C1 as UTF-8),
// and bytes that are not UTF-8, written \xHH; a backslash is written \\.
std::string terminalText(const std::string& text);
// One plugin as a JSON object; a list of them with the folders searched.
std::string json(const pluginInfo& info);
std::string json(const std::vector<std::string>& folders, const std::vector<pluginInfo>& plugins);
// A JSON string: control characters, quotes and backslashes escaped; bytes
// that are not UTF-8 taken as Latin-1.
std::string jsonString(const std::string& text);

} // namespace pluginListing

} // namespace kelvo

#endif
