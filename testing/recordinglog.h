// Reads the log of the recording test plugin into structured records: one
// per line, an event name and its key=value fields with the escapes undone.
#ifndef KELVO_TESTING_RECORDINGLOG_H
#define KELVO_TESTING_RECORDINGLOG_H

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct logRecord {
    std::string event;
    // Values in line order; nullopt for a null string (written `~`).
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
    std::string line; // as written, for failure messages

    bool has(const std::string& key) const;
    bool isNull(const std::string& key) const;
    // The value; "" when the key is absent or null.
    std::string text(const std::string& key) const;
    // The value as a number (decimal or 0x hex); `fallback` when absent.
    long long num(const std::string& key, long long fallback = -1) const;
};

class recordingLog {
public:
    explicit recordingLog(std::string path = "");
    void setPath(const std::string& path) { mPath = path; }
    const std::string& path() const { return mPath; }

    // Reads the whole file again; a file that does not exist is an empty log.
    const std::vector<logRecord>& reload();
    const std::vector<logRecord>& records() const { return mRecords; }

    std::vector<logRecord> events(const std::string& event) const;
    size_t count(const std::string& event) const;
    // First record of the event; nullopt when there is none.
    std::optional<logRecord> first(const std::string& event) const;
    // The event names in order, e.g. for comparing a sequence of calls.
    std::vector<std::string> eventNames() const;

    static logRecord parseLine(const std::string& line);
    static std::string unescape(const std::string& value);
    // The hash the plugin logs for written data.
    static uint32_t fnv1a(const void* data, size_t n);

private:
    std::string mPath;
    std::vector<logRecord> mRecords;
};

} // namespace kelvo

#endif
