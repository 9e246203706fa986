// What a plugin library is, as a browser shows it: its name, description and
// MIME types (with their suffixes and descriptions), its file, and whether it
// can be used at all. Filled by pluginProbe::describe, out of process; kept
// by pluginCache.
#ifndef KELVO_PLUGININFO_H
#define KELVO_PLUGININFO_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/elfidentity.h"
#include "kelvo/export.h"
#include "kelvo/loadverdict.h"

namespace kelvo {

struct KELVO_API mimeEntry {
    std::string type;                  // lower case, "text/plain"
    std::vector<std::string> suffixes; // lower case, without the dot
    std::string description;
};

struct KELVO_API pluginInfo {
    std::string path;
    // The file as it was when it was described (what the cache is keyed on).
    long long size = -1;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    // The error entry: why the library cannot be used; ok() when it can.
    loadVerdict verdict;

    bool hasName = false;
    std::string name;
    bool hasDescription = false;
    std::string description;
    // The plugin's own words, as NP_GetMIMEDescription gave them; empty
    // when it gave none.
    std::string mimeDescription;
    std::vector<mimeEntry> mimeTypes;
    // Entries of the MIME description that are no MIME type and were left out.
    int droppedEntries = 0;
    // The answers needed NP_Initialize first.
    bool initialized = false;

    bool usable() const { return verdict.ok(); }
    // The first entry for the type (case-insensitive), or null.
    const mimeEntry* forType(const std::string& type) const;
    // The type is declared, or "*" is.
    bool declares(const std::string& type) const { return forType(type) || forType("*"); }
    // The first entry with the suffix (case-insensitive, a leading dot
    // allowed), or null.
    const mimeEntry* forSuffix(const std::string& suffix) const;
    // "text/plain, application/x-kelvo-sample"; "none" for no types.
    std::string typeList() const;
    // The file name: the path after its last slash.
    std::string fileName() const;

    // Sets mimeDescription and mimeTypes from the plugin's text.
    void setMimeDescription(const std::string& text);

    // Reads the published `type:suffixes:description;...` syntax as real
    // plugins write it: entries separated by ';' (empty ones, as after a
    // trailing ';', skipped), fields by ':' (missing ones empty; the
    // description keeps any further colons), suffixes by ',', blanks around
    // everything left out, a leading '.' of a suffix dropped, types and
    // suffixes lower-cased. An entry whose type is no `type/subtype` is
    // left out and counted in *dropped.
    static std::vector<mimeEntry> parseMimeDescription(const std::string& text, int* dropped = nullptr);
};

} // namespace kelvo

#endif
