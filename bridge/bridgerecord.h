// Which real plugin a bridge library stands for: a small text file beside
// the bridge (its path with ".kelvo" added), written by kelvo-bridge:
//
//   kelvo-bridge-record 1
//   plugin /path/to/libreal.so      the real plugin
//   host /path/to/kelvomotifwrapper the native host of that installation
//   deadline 3000                   optional: the hang deadline in ms
//
// The bridge finds its own file with dladdr and reads the record next to
// it, so that one bridge library copied under several names serves several
// plugins.
#ifndef KELVO_BRIDGE_BRIDGERECORD_H
#define KELVO_BRIDGE_BRIDGERECORD_H

#include <string>

namespace kelvo {
namespace bridge {

struct bridgeRecord {
    std::string pluginPath;
    std::string hostPath;
    int deadlineMs = kDefaultDeadlineMs;
    // A browser waits this long at most for a host that has stopped
    // answering: long enough for a busy machine, short enough that a user
    // sees a stuck page, not a stuck browser.
    static constexpr int kDefaultDeadlineMs = 3000;

    // What the record's file adds to its bridge library's path.
    static constexpr char kSuffix[] = ".kelvo";
    // The record's file of a bridge library.
    static std::string pathFor(const std::string& bridgeLibrary);
    // False with the reason when the file is missing or not a record.
    bool read(const std::string& path, std::string* why);
    // Written to a temporary file renamed over the old one.
    bool write(const std::string& path, std::string* why) const;
};

} // namespace bridge
} // namespace kelvo

#endif
