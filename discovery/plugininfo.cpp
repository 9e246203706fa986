/*
 * Parses a plugin's MIME description, entries of the form type:suffixes:description separated by
 * semicolons, and answers lookups in the result. setMimeDescription keeps the raw text, mimeTypes
 * and droppedEntries in step, so a new text should be set through it. forType and forSuffix walk
 * mimeTypes in order and return the first match, as a pointer into that list which lasts only
 * until the list changes.
 */
#include "kelvo/plugininfo.h"

#include <strings.h>

namespace kelvo {

namespace {

const char kBlanks[] = " \t\r\n\v\f";

std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Changes ASCII letters only and so does not depend on the locale, as tolower would.
std::string lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// RFC 2045 token characters.
bool tokenChar(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string("()<>@,;:\\\"/[]?=").find(c) == std::string::npos;
}

// `type/subtype`, each a token, or the wildcard "*" some plugins declare.
bool isMimeType(const std::string& t)
{
    if (t == "*")
        return true;
    const size_t slash = t.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == t.size())
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i != slash && !tokenChar(t[i]))
            return false;
    }
    return true;
}

// Keeps empty parts: "a;;b" gives three, and an empty text gives one empty part. The callers here
// skip the empty ones after trimming.
std::vector<std::string> split(const std::string& s, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(separator, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

// "Audio/X-Foo:.foo, FO:Foo: sound" gives the type audio/x-foo, the suffixes foo and fo, and the
// description "Foo: sound", since only the first two colons separate. Blank entries are passed
// over silently, while an entry with a bad type is counted in *dropped.
std::vector<mimeEntry> pluginInfo::parseMimeDescription(const std::string& text, int* dropped)
{
    std::vector<mimeEntry> entries;
    int left = 0;
    for (const std::string& raw : split(text, ';')) {
        const std::string entry = trimmed(raw);
        if (entry.empty())
            continue;
        const size_t first = entry.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        mimeEntry e;
        // Without a colon, first is npos and substr takes the whole entry, so a bare "audio/x-foo"
        // is a type without suffixes or description.
        e.type = lower(trimmed(entry.substr(0, first)));
        if (!isMimeType(e.type)) {
            ++left;
            continue;
        }
        if (first != std::string::npos) {
            const std::string suffixes =
                entry.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            for (const std::string& part : split(suffixes, ',')) {
                std::string s = lower(trimmed(part));
                while (!s.empty() && s[0] == '.')
                    s.erase(0, 1);
                if (!s.empty())
                    e.suffixes.push_back(s);
            }
        }
        if (second != std::string::npos)
            e.description = trimmed(entry.substr(second + 1));
        entries.push_back(std::move(e));
    }
    if (dropped)
        *dropped = left;
    return entries;
}

void pluginInfo::setMimeDescription(const std::string& text)
{
    mimeDescription = text;
    mimeTypes = parseMimeDescription(text, &droppedEntries);
}

const mimeEntry* pluginInfo::forType(const std::string& type) const
{
    for (const mimeEntry& e : mimeTypes) {
        // A literal comparison apart from case: an entry declared as "*" is found only by asking
        // for "*".
        if (strcasecmp(e.type.c_str(), type.c_str()) == 0)
            return &e;
    }
    return nullptr;
}

const mimeEntry* pluginInfo::forSuffix(const std::string& suffix) const
{
    // Leading dots are stripped as in parseMimeDescription, so ".foo" and "foo" find the same
    // entry; an empty suffix or one of dots alone finds none.
    std::string s = suffix;
    while (!s.empty() && s[0] == '.')
        s.erase(0, 1);
    if (s.empty())
        return nullptr;
    for (const mimeEntry& e : mimeTypes) {
        for (const std::string& own : e.suffixes) {
            if (strcasecmp(own.c_str(), s.c_str()) == 0)
                return &e;
        }
    }
    return nullptr;
}

std::string pluginInfo::typeList() const
{
    if (mimeTypes.empty())
        return "none";
    std::string list;
    for (const mimeEntry& e : mimeTypes)
        list += (list.empty() ? "" : ", ") + e.type;
    return list;
}

std::string pluginInfo::fileName() const
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace kelvo
