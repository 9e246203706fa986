#include "kelvo/messagerecorder.h"

#include "clientbase/monotonicclock.h"
#include "clientbase/textfields.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace kelvo {

namespace {

std::vector<std::string> splitSpaces(const std::string& line, size_t most)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size() && out.size() + 1 < most) {
        const size_t space = line.find(' ', at);
        if (space == std::string::npos)
            break;
        out.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    out.push_back(line.substr(at));
    return out;
}

} // namespace

const char messageRecorder::kHeader[] = "# kelvo message recording 1";

messageRecorder::messageRecorder() : mFd(-1), mHealthy(true), mStartMs(nowMs()) {}

messageRecorder::~messageRecorder()
{
    close();
}

bool messageRecorder::open(const std::string& path, std::string* error)
{
    close();
    mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mFd < 0) {
        if (error)
            *error = path + ": " + strerror(errno);
        return false;
    }
    mHealthy = true;
    mStartMs = nowMs();
    writeLine(kHeader);
    return mHealthy;
}

void messageRecorder::close()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

long long messageRecorder::elapsedMs() const
{
    return nowMs() - mStartMs;
}

void messageRecorder::writeLine(const std::string& text)
{
    if (mFd < 0 || !mHealthy)
        return;
    std::string line = text;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(mFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            mHealthy = false;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string messageRecorder::formatMessage(long long timeMs, bool toHost, int type, int id,
                                           const byteVector& payload)
{
    static const char hex[] = "0123456789abcdef";
    std::string line = std::to_string(timeMs) + (toHost ? " > " : " < ") + std::to_string(type) + " " +
                       std::to_string(id) + " " + std::to_string(payload.size()) + " ";
    if (payload.empty()) {
        line += '-';
        return line;
    }
    const size_t start = line.size();
    line.resize(start + 2 * payload.size());
    for (size_t i = 0; i < payload.size(); ++i) {
        line[start + 2 * i] = hex[payload[i] >> 4];
        line[start + 2 * i + 1] = hex[payload[i] & 15];
    }
    return line;
}

void messageRecorder::recordMessage(bool toHost, int type, int id, const byteVector& payload)
{
    if (mFd < 0)
        return;
    writeLine(formatMessage(elapsedMs(), toHost, type, id, payload));
}

void messageRecorder::recordEvent(const std::string& name, const std::string& text)
{
    if (mFd < 0)
        return;
    std::string line = std::to_string(elapsedMs()) + " ! " + name;
    if (!text.empty())
        line += " " + text;
    // An event is one line whatever its text holds.
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    writeLine(line);
}

bool messageRecorder::parseLine(const std::string& line, recordedEntry* out, std::string* error)
{
    error->clear();
    if (line.empty() || line[0] == '#')
        return false;
    const std::vector<std::string> f = splitSpaces(line, 6);
    long long time = 0;
    if (f.size() < 3 || !parseWholeNumber(f[0], 0, 1LL << 62, &time)) {
        *error = "no time and direction";
        return false;
    }
    recordedEntry e;
    e.timeMs = time;
    if (f[1] == "!") {
        e.what = recordedEntry::event;
        const std::vector<std::string> ev = splitSpaces(line, 4);
        e.eventName = ev[2];
        e.eventText = ev.size() > 3 ? ev[3] : "";
        if (e.eventName.empty()) {
            *error = "event without a name";
            return false;
        }
        *out = e;
        return true;
    }
    if (f[1] != ">" && f[1] != "<") {
        *error = "unknown direction '" + f[1] + "'";
        return false;
    }
    e.what = f[1] == ">" ? recordedEntry::toHost : recordedEntry::fromHost;
    long long type = 0, id = 0, length = 0;
    if (f.size() != 6 || !parseWholeNumber(f[2], 0, 65535, &type) || !parseWholeNumber(f[3], 0, 65535, &id) ||
        !parseWholeNumber(f[4], 0, 1LL << 32, &length)) {
        *error = "a message line needs TIME DIR TYPE ID LENGTH HEX";
        return false;
    }
    e.type = static_cast<int>(type);
    e.id = static_cast<int>(id);
    const std::string& hex = f[5];
    if (length == 0) {
        if (hex != "-") {
            *error = "an empty payload is written '-'";
            return false;
        }
    } else {
        if (hex.size() != static_cast<size_t>(2 * length)) {
            *error = "payload has " + std::to_string(hex.size() / 2) + " bytes, length says " +
                     std::to_string(length);
            return false;
        }
        e.payload.resize(static_cast<size_t>(length));
        for (size_t i = 0; i < e.payload.size(); ++i) {
            const int hi = hexDigitValue(hex[2 * i]);
            const int lo = hexDigitValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                *error = "payload byte " + std::to_string(i) + " is not hex";
                return false;
            }
            e.payload[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    }
    *out = std::move(e);
    return true;
}

bool messageRecorder::load(const std::string& path, std::vector<recordedEntry>* out, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    out->clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line != kHeader) {
                *error = path + ":1: not a message recording";
                return false;
            }
            continue;
        }
        recordedEntry e;
        std::string why;
        if (!parseLine(line, &e, &why)) {
            if (why.empty())
                continue;
            *error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        e.line = number;
        out->push_back(std::move(e));
    }
    if (number == 0) {
        *error = path + ": empty file";
        return false;
    }
    return true;
}

void messageRecorder::messageSent(int type, int id, const byteVector& payload)
{
    recordMessage(true, type, id, payload);
}

void messageRecorder::messageReceived(const hostRequest& message)
{
    recordMessage(false, message.type, message.id, message.payload);
}

void messageRecorder::hostEvent(const std::string& name, const std::string& text)
{
    recordEvent(name, text);
}

} // namespace kelvo
