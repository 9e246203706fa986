#include "bridge/bridgerecord.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace kelvo {
namespace bridge {

static const char kMagic[] = "kelvo-bridge-record 1";

std::string bridgeRecord::pathFor(const std::string& bridgeLibrary)
{
    return bridgeLibrary + kSuffix;
}

bool bridgeRecord::read(const std::string& path, std::string* why)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        if (why)
            *why = path + ": no bridge record";
        return false;
    }
    if (line != kMagic) {
        if (why)
            *why = path + ": not a bridge record";
        return false;
    }
    pluginPath.clear();
    hostPath.clear();
    deadlineMs = kDefaultDeadlineMs;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "plugin")
            pluginPath = value;
        else if (key == "host")
            hostPath = value;
        else if (key == "deadline") {
            const int ms = atoi(value.c_str());
            if (ms > 0)
                deadlineMs = ms;
        }
    }
    if (pluginPath.empty() || hostPath.empty()) {
        if (why)
            *why = path + ": the record names no plugin or no host";
        return false;
    }
    return true;
}

bool bridgeRecord::write(const std::string& path, std::string* why) const
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << kMagic << "\nplugin " << pluginPath << "\nhost " << hostPath << "\n";
        if (deadlineMs != kDefaultDeadlineMs)
            out << "deadline " << deadlineMs << "\n";
        if (!out.flush()) {
            if (why)
                *why = temporary + ": cannot be written";
            return false;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        if (why)
            *why = path + ": cannot be written";
        remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace bridge
} // namespace kelvo
