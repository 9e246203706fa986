#include "testing/recordinglog.h"

#include <stdlib.h>

#include <fstream>

namespace kelvo {

bool logRecord::has(const std::string& key) const
{
    for (const auto& f : fields) {
        if (f.first == key)
            return true;
    }
    return false;
}

bool logRecord::isNull(const std::string& key) const
{
    for (const auto& f : fields) {
        if (f.first == key)
            return !f.second;
    }
    return false;
}

std::string logRecord::text(const std::string& key) const
{
    for (const auto& f : fields) {
        if (f.first == key)
            return f.second ? *f.second : std::string();
    }
    return std::string();
}

long long logRecord::num(const std::string& key, long long fallback) const
{
    for (const auto& f : fields) {
        if (f.first == key && f.second)
            return strtoll(f.second->c_str(), nullptr, 0);
    }
    return fallback;
}

recordingLog::recordingLog(std::string path) : mPath(std::move(path)) {}

std::string recordingLog::unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

logRecord recordingLog::parseLine(const std::string& line)
{
    logRecord record;
    record.line = line;
    size_t start = 0;
    bool first = true;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        const std::string word = line.substr(start, end - start);
        if (first) {
            record.event = word;
            first = false;
        } else if (!word.empty()) {
            const size_t eq = word.find('=');
            const std::string key = word.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            if (value == "~")
                record.fields.emplace_back(key, std::nullopt);
            else
                record.fields.emplace_back(key, unescape(value));
        }
        start = end + 1;
    }
    return record;
}

const std::vector<logRecord>& recordingLog::reload()
{
    mRecords.clear();
    std::ifstream in(mPath);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            mRecords.push_back(parseLine(line));
    }
    return mRecords;
}

std::vector<logRecord> recordingLog::events(const std::string& event) const
{
    std::vector<logRecord> out;
    for (const auto& r : mRecords) {
        if (r.event == event)
            out.push_back(r);
    }
    return out;
}

size_t recordingLog::count(const std::string& event) const
{
    return events(event).size();
}

std::optional<logRecord> recordingLog::first(const std::string& event) const
{
    for (const auto& r : mRecords) {
        if (r.event == event)
            return r;
    }
    return std::nullopt;
}

std::vector<std::string> recordingLog::eventNames() const
{
    std::vector<std::string> out;
    for (const auto& r : mRecords)
        out.push_back(r.event);
    return out;
}

uint32_t recordingLog::fnv1a(const void* data, size_t n)
{
    uint32_t h = 2166136261u;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

} // namespace kelvo
