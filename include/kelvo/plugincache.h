// What plugins were found to be, kept in one file between runs, so that a
// second look at unchanged plugin folders loads no library. An entry is
// used only for a file of the same path, size and modification time, and
// only when the same probe program made it.
//
// The file ($XDG_CACHE_HOME/kelvo/plugins.cache, else ~/.cache/...) is text:
//
//   kelvo-plugin-cache 2
//   probe IDENTITY                       the probe that made the entries
//   plugin PATH                          then the entry's lines:
//   file SIZE SECONDS NANOSECONDS
//   verdict PROBLEM NPERROR SIGNAL STATUS TIMEOUT LENGTH
//   elf CLASS DATA MACHINE TYPE          optional, as are the text lines:
//   stage / message / missing / name / description / mime TEXT
//   initialized                          optional
//   end                                  closes the file
//
// with text escaped as in the probe's report. It is written to a temporary
// file that is renamed over the old one, so that a reader sees the old file
// or the new one, whole. A file that is not exactly this (another program's,
// another version's, cut short, edited) is not trusted in any part: it is
// as if there were none, and the next save replaces it.
#ifndef KELVO_PLUGINCACHE_H
#define KELVO_PLUGINCACHE_H

#include <map>
#include <string>

#include "kelvo/export.h"
#include "kelvo/plugininfo.h"

namespace kelvo {

class KELVO_API pluginCache {
public:
    // 2: a verdict includes NP_Initialize; files of version 1 are made again.
    static constexpr int kVersion = 2;

    // `path` empty: nothing is read or written.
    explicit pluginCache(std::string path);
    const std::string& path() const { return mPath; }

    // $XDG_CACHE_HOME/kelvo/plugins.cache when that is set (and absolute),
    // else $HOME/.cache/kelvo/plugins.cache; "" when neither is known.
    static std::string defaultPath();
    // A probe program's identity: its canonical path (links and ../
    // resolved), size and modification time.
    static std::string probeIdentity(const std::string& probePath);

    // Entries made by another probe are not used.
    void setProbeIdentity(const std::string& identity) { mProbe = identity; }

    // Reads the file. False, with the reason, when it is absent, foreign
    // or corrupt; the cache is then empty.
    bool load(std::string* why = nullptr);
    // The entry for `path` when the file still has the size and time it had
    // when it was described; null otherwise.
    const pluginInfo* find(const std::string& path) const;
    // An entry for an absolute path; others are not kept.
    void put(const pluginInfo& info);
    size_t entries() const { return mEntries.size(); }
    // Something was put since the last load or save.
    bool changed() const { return mChanged; }

    // Writes every entry whose file is still as it was. False with the reason.
    bool save(std::string* why = nullptr);

    // The file's text for these entries, and back (false: not a cache of
    // this version and probe). For the tests and the fuzzer.
    std::string serialize() const;
    bool parse(const std::string& text, std::string* why);

private:
    std::string mPath;
    std::string mProbe;
    std::map<std::string, pluginInfo> mEntries;
    bool mChanged;
};

} // namespace kelvo

#endif
