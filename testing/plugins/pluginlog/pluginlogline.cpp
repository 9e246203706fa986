#include "testing/plugins/pluginlog/pluginlogline.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int gLogFd = -1;

} // namespace

pluginLogLine::~pluginLogLine()
{
    mText += '\n';
    if (gLogFd < 0) {
        const char* path = getenv("KELVO_RECORD_LOG");
        if (!path)
            return;
        gLogFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (gLogFd < 0)
            return;
    }
    const char* p = mText.data();
    size_t left = mText.size();
    while (left > 0) {
        const ssize_t n = write(gLogFd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

pluginLogLine& pluginLogLine::raw(const char* key, const std::string& value)
{
    mText += ' ';
    mText += key;
    mText += '=';
    mText += value;
    return *this;
}

pluginLogLine& pluginLogLine::hex(const char* key, unsigned long long value)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "0x%llx", value);
    return raw(key, buffer);
}

pluginLogLine& pluginLogLine::str(const char* key, const char* value)
{
    return raw(key, value ? escaped(value, strlen(value)) : std::string("~"));
}

pluginLogLine& pluginLogLine::bytes(const char* key, const void* data, size_t n)
{
    return raw(key, data ? escaped(static_cast<const char*>(data), n) : std::string("~"));
}

std::string pluginLogLine::escaped(const char* s, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < '!' || c > '}' || c == '%' || c == '=') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void pluginLogLine::closeLog()
{
    if (gLogFd >= 0)
        close(gLogFd);
    gLogFd = -1;
}
