// One line of a test plugin's log, `EVENT key=value ...`, appended whole to
// the file that KELVO_RECORD_LOG names when the object goes. Without the
// variable nothing is written. The file is opened by the first line and
// stays open until closeLog(), so that a line costs one write() and nothing
// is lost when the process dies.
//
// Compiled into each test plugin: plain C library calls only, no toolkit,
// nothing thrown; hidden, so that two plugins in one process keep their own.
#ifndef KELVO_TESTING_PLUGINLOGLINE_H
#define KELVO_TESTING_PLUGINLOGLINE_H

#include <stddef.h>

#include <string>

class __attribute__((visibility("hidden"))) pluginLogLine {
public:
    explicit pluginLogLine(const char* event) : mText(event) {}
    ~pluginLogLine();
    pluginLogLine(const pluginLogLine&) = delete;
    pluginLogLine& operator=(const pluginLogLine&) = delete;

    // `key=value` as it is: the caller's value holds no blank.
    pluginLogLine& raw(const char* key, const std::string& value);
    pluginLogLine& num(const char* key, long long value) { return raw(key, std::to_string(value)); }
    pluginLogLine& hex(const char* key, unsigned long long value);
    // Escaped (see escaped()); a null value is `~`.
    pluginLogLine& str(const char* key, const char* value);
    pluginLogLine& bytes(const char* key, const void* data, size_t n);

    // Every byte outside '!'..'}' and the bytes '%' and '=' as %XX.
    static std::string escaped(const char* s, size_t n);
    // Closes the log file; a later line opens it again.
    static void closeLog();

protected:
    const std::string& text() const { return mText; }

private:
    std::string mText;
};

#endif
