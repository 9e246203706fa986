#include "viewer/pluginlisting.h"

#include "libraryimports/libraryimports.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

namespace kelvo {

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned min = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    unsigned code = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (d & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

std::string modified(const pluginInfo& info)
{
    const time_t t = static_cast<time_t>(info.modifiedSeconds);
    struct tm parts;
    char text[64];
    if (!localtime_r(&t, &parts) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(info.modifiedSeconds);
    return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string architecture(const pluginInfo& info)
{
    return info.verdict.identityKnown ? architectureName(info.verdict.library) : std::string();
}

} // namespace

namespace pluginListing {

std::string terminalText(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    auto escaped = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            escaped(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = utf8Length(text, i)) {
            // U+0080..U+009F: C1 controls, which terminals obey too.
            if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
                escaped(c);
                escaped(static_cast<unsigned char>(text[i + 1]));
            } else {
                out.append(text, i, n);
            }
            i += n;
        } else {
            escaped(c);
            ++i;
        }
    }
    return out;
}

std::string jsonString(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = utf8Length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
    return out + "\"";
}

std::string table(const pluginInfo& info)
{
    std::string out;
    auto row = [&](const char* label, const std::string& value) {
        char head[32];
        snprintf(head, sizeof head, "%-14s", label);
        out += head + terminalText(value) + "\n";
    };
    row("Name:", info.hasName ? info.name : "(none given)");
    row("Description:", info.hasDescription ? info.description : "(none given)");
    row("File:", info.path + " (" + std::to_string(info.size) + " bytes, modified " + modified(info) + ")");
    row("Architecture:", info.verdict.identityKnown ? architecture(info) : std::string("unknown"));
    if (info.initialized)
        row("Answers:", "only after NP_Initialize");
    if (info.mimeTypes.empty()) {
        row("MIME types:", "none");
    } else {
        row("MIME types:", std::to_string(info.mimeTypes.size()));
        size_t typeWidth = 4, suffixWidth = 8;
        for (const mimeEntry& e : info.mimeTypes) {
            typeWidth = std::max(typeWidth, terminalText(e.type).size());
            suffixWidth = std::max(suffixWidth, terminalText(joined(e.suffixes, ",")).size());
        }
        auto entry = [&](const std::string& type, const std::string& suffixes, const std::string& description) {
            std::string l = "  " + type + std::string(typeWidth - type.size() + 2, ' ') + suffixes +
                            std::string(suffixWidth - suffixes.size() + 2, ' ') + description;
            while (!l.empty() && l.back() == ' ')
                l.pop_back();
            out += l + "\n";
        };
        entry("TYPE", "SUFFIXES", "DESCRIPTION");
        for (const mimeEntry& e : info.mimeTypes)
            entry(terminalText(e.type), terminalText(joined(e.suffixes, ",")), terminalText(e.description));
    }
    if (info.droppedEntries > 0)
        out += "  (" + std::to_string(info.droppedEntries) +
               (info.droppedEntries == 1 ? " entry" : " entries") +
               " of its MIME description that name no MIME type left out)\n";
    libraryImports imports;
    const bool read = imports.read(info.path);
    row("Toolkit:", read ? imports.toolkit() : std::string("unknown"));
    row("XEmbed:", read ? imports.xembed() : std::string("asked at start"));
    return out;
}

std::string line(const pluginInfo& info)
{
    const std::string arch = architecture(info);
    const std::string head =
        terminalText(info.path) + (arch.empty() ? std::string() : " (" + arch + ")") + ": ";
    if (!info.usable())
        return head + "not usable: " + terminalText(info.verdict.describe());
    return head + (info.hasName ? terminalText(info.name) : std::string("(no name)")) + ": " +
           terminalText(info.typeList());
}

std::string json(const pluginInfo& info)
{
    std::string out = "{\"file\":" + jsonString(info.path) + ",\"size\":" + std::to_string(info.size) +
                      ",\"modified\":" + std::to_string(info.modifiedSeconds) +
                      ",\"architecture\":" + jsonString(architecture(info)) +
                      ",\"usable\":" + (info.usable() ? "true" : "false");
    if (!info.usable()) {
        out += ",\"error\":{\"problem\":" + jsonString(loadVerdict::problemName(info.verdict.problem)) +
               ",\"message\":" + jsonString(info.verdict.describe()) + "}";
    }
    out += ",\"name\":" + (info.hasName ? jsonString(info.name) : std::string("null"));
    out += ",\"description\":" + (info.hasDescription ? jsonString(info.description) : std::string("null"));
    out += std::string(",\"initialized\":") + (info.initialized ? "true" : "false");
    libraryImports imports;
    const bool read = imports.read(info.path);
    out += ",\"toolkit\":" + jsonString(!read            ? "unknown"
                                        : imports.gtk2() ? "gtk2"
                                        : imports.glib() ? "glib"
                                                         : "xt");
    out += ",\"xembed\":" + jsonString(read ? imports.xembed() : std::string("asked at start"));
    out += ",\"mimeTypes\":[";
    for (size_t i = 0; i < info.mimeTypes.size(); ++i) {
        const mimeEntry& e = info.mimeTypes[i];
        out += std::string(i ? "," : "") + "{\"type\":" + jsonString(e.type) + ",\"suffixes\":[";
        for (size_t k = 0; k < e.suffixes.size(); ++k)
            out += (k ? "," : "") + jsonString(e.suffixes[k]);
        out += "],\"description\":" + jsonString(e.description) + "}";
    }
    return out + "]}";
}

std::string json(const std::vector<std::string>& folders, const std::vector<pluginInfo>& plugins)
{
    std::string out = "{\"folders\":[";
    for (size_t i = 0; i < folders.size(); ++i)
        out += (i ? "," : "") + jsonString(folders[i]);
    out += "],\"plugins\":[";
    for (size_t i = 0; i < plugins.size(); ++i)
        out += (i ? ",\n" : "\n") + json(plugins[i]);
    return out + "\n]}";
}

} // namespace pluginListing

} // namespace kelvo
