/*
 * Writes and reads the text a probe prints about a library: a first line with magic and version,
 * then one key per line with an optional escaped value, and "end" as the last. header and line
 * build it, and parse takes it apart again with unescape. Since a probe can die at any moment,
 * parse accepts a text that stops early, and `complete` tells whether the end was reached.
 */
#include "kelvo/probereport.h"

#include "clientbase/textfields.h"

#include <errno.h>
#include <stdlib.h>

namespace kelvo {

const char probeReport::kMagic[] = "kelvo-plugin-probe";

namespace {

// NPError is a 16-bit signed type, hence the range. *value is left alone on failure.
bool parseNpError(const std::string& text, int* value)
{
    long long v = 0;
    if (!parseWholeNumber(text, -32768, 32767, &v))
        return false;
    *value = static_cast<int>(v);
    return true;
}

} // namespace

std::string probeReport::header()
{
    return std::string(kMagic) + " " + std::to_string(kVersion) + "\n";
}

// Keeps a value on its one line: a newline (10) becomes \x0a, from 10 >> 4 = 0 and 10 & 15 = 10.
// The backslash is escaped too, so that unescape can tell it from an escape. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 readable.
std::string probeReport::escape(const std::string& value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the test for control
        // characters and give a bad index into hex.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Accepts only what escape can stand for: raw control characters and unfinished escapes are
// refused. *value is set only on success.
bool probeReport::unescape(const std::string& text, std::string* value)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            if (c < 0x20 || c == 0x7f)
                return false;
            out += text[i];
            continue;
        }
        if (text.size() - i < 4 || text[i + 1] != 'x')
            return false;
        const int high = hexDigitValue(text[i + 2]);
        const int low = hexDigitValue(text[i + 3]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        // With the loop's own step this passes the four characters of \xHH.
        i += 3;
    }
    *value = std::move(out);
    return true;
}

// The key is written as it is, so it must hold no space, newline or control character.
std::string probeReport::line(const std::string& key, const std::string& value)
{
    return value.empty() ? key + "\n" : key + " " + escape(value) + "\n";
}

// True means that no whole line was wrong, not that the report is finished. On failure *report
// keeps what the lines before the bad one said, and verdictOfRun takes the stage from it.
bool probeReport::parse(const std::string& text, probeReport* report, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    *report = probeReport();
    size_t at = 0;
    size_t number = 0;
    while (at < text.size()) {
        const size_t newline = text.find('\n', at);
        // The unfinished line is dropped, so half a value is never taken for a whole one. A text
        // without any newline ends as "it is empty".
        if (newline == std::string::npos)
            break; // cut short while it was written
        const std::string raw = text.substr(at, newline - at);
        at = newline + 1;
        ++number;
        const std::string where = "line " + std::to_string(number);

        if (number == 1) {
            const std::string magic = std::string(kMagic) + " ";
            if (raw.compare(0, magic.size(), magic) != 0)
                return fail("it does not start with \"" + std::string(kMagic) + "\"");
            long long version = 0;
            if (!parseWholeNumber(raw.substr(magic.size()), 0, 1000000, &version))
                return fail("its version is not a number");
            if (version != kVersion)
                return fail("it is of version " + std::to_string(version) + ", this program reads version " +
                            std::to_string(kVersion));
            continue;
        }
        if (report->complete)
            return fail(where + " comes after the end");

        const size_t space = raw.find(' ');
        // Without a space, substr takes the whole line as the key and the value stays empty.
        const std::string key = raw.substr(0, space);
        std::string value;
        if (space != std::string::npos && !unescape(raw.substr(space + 1), &value))
            return fail(where + " is malformed");

        if (key == "end") {
            report->complete = true;
        } else if (key == "mode") {
            report->mode = value;
        } else if (key == "stage") {
            // A later line replaces an earlier one, so this ends as the last stage the probe
            // wrote.
            report->stage = value;
        } else if (key == "result") {
            // Only the first space splits: "initialize-failed 3" gives the argument "3", and a
            // loader message keeps its own spaces.
            const size_t s = value.find(' ');
            const std::string kind = value.substr(0, s);
            const std::string argument = s == std::string::npos ? std::string() : value.substr(s + 1);
            if (kind == "ok") {
                report->result = outcome::ok;
            } else if (kind == "load-failed" || kind == "no-entry") {
                report->result = kind == "no-entry" ? outcome::noEntry : outcome::loadFailed;
                report->loaderMessage = argument;
            } else if (kind == "initialize-failed") {
                if (!parseNpError(argument, &report->npError))
                    return fail(where + ": the NPError is not a 16-bit number");
                report->result = outcome::initializeFailed;
            } else if (kind == "no-newp") {
                report->result = outcome::noNewp;
            } else {
                return fail(where + ": unknown result \"" + kind + "\"");
            }
        } else if (key == "mime") {
            report->mimeState = textState::given;
            report->mime = value;
        } else if (key == "mime-absent") {
            report->mimeState = textState::absent;
        } else if (key == "mime-null") {
            report->mimeState = textState::null;
        } else if (key == "mime-too-long") {
            // Only the length is sent, not the text, so `mime` is not set here.
            if (!parseWholeNumber(value, 0, 1LL << 62, &report->mimeLength))
                return fail(where + ": the length is not a number");
            report->mimeState = textState::tooLong;
        } else if (key == "name" || key == "description") {
            (key == "name" ? report->nameState : report->descriptionState) = textState::given;
            (key == "name" ? report->name : report->description) = value;
        } else if (key == "name-absent" || key == "description-absent") {
            // The value is the error given in place of the text, stored apart for name and
            // description.
            const bool name = key == "name-absent";
            if (!parseNpError(value, name ? &report->nameError : &report->descriptionError))
                return fail(where + ": the NPError is not a 16-bit number");
            (name ? report->nameState : report->descriptionState) = textState::absent;
        } else if (key == "initialized") {
            if (value != "yes" && value != "no")
                return fail(where + ": initialized is yes or no");
            report->initialized = value == "yes";
        } else if (key.empty()) {
            return fail(where + " has no key");
        }
        // Keys of later revisions of this version are left alone.
    }
    if (number == 0)
        return fail("it is empty");
    return true;
}

} // namespace kelvo
