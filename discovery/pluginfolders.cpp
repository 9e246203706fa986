/*
 * Builds an ordered list of plugin folders without duplicates: those of MOZ_PLUGIN_PATH first,
 * then the one under the home folder, the system folders and the caller's own. One overload of
 * standard reads the environment and hands the values to the other, which works from its
 * parameters alone.
 */
#include "kelvo/pluginfolders.h"

#include <stdlib.h>

#include <algorithm>

namespace kelvo {

namespace pluginFolders {

std::vector<std::string> split(const std::string& colonSeparated)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Empty parts are skipped, so "a::b:" gives a and b; after the last colon, start equals the
    // size and yields one more empty part.
    while (start <= colonSeparated.size()) {
        const size_t colon = colonSeparated.find(':', start);
        const std::string part =
            colonSeparated.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty())
            out.push_back(part);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

std::vector<std::string> standard(const char* mozPluginPath, const char* home, const std::string& ownFolder)
{
    std::vector<std::string> candidates;
    if (mozPluginPath)
        candidates = split(mozPluginPath);
    if (home && home[0])
        candidates.push_back(std::string(home) + "/.mozilla/plugins");
    candidates.push_back("/usr/lib/mozilla/plugins");
    candidates.push_back("/usr/lib/browser-plugins");
    if (!ownFolder.empty())
        candidates.push_back(ownFolder);
    std::vector<std::string> folders;
    for (std::string& c : candidates) {
        // Trailing slashes go before the comparison, so "/p/" and "/p" are one folder, kept at its
        // first place. The size test spares "/" itself.
        while (c.size() > 1 && c.back() == '/')
            c.pop_back();
        if (std::find(folders.begin(), folders.end(), c) == folders.end())
            folders.push_back(c);
    }
    return folders;
}

std::vector<std::string> standard(const std::string& ownFolder)
{
    return standard(getenv("MOZ_PLUGIN_PATH"), getenv("HOME"), ownFolder);
}

} // namespace pluginFolders

} // namespace kelvo
