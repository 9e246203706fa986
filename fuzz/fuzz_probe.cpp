// Feeds arbitrary bytes, as the standard output of a plugin probe, to the
// client library's report reader, and the MIME description in it to the
// MIME table reader. Whatever the report reader accepts must survive being
// written again: every text field escapes to one line that reads back the
// same. Every MIME entry read has a type with its slash and no blanks.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelvo/plugininfo.h"
#include "kelvo/probereport.h"

using namespace kelvo;

namespace {

void roundTrip(const std::string& text)
{
    const std::string line = probeReport::escape(text);
    if (line.find('\n') != std::string::npos)
        abort();
    std::string back;
    if (!probeReport::unescape(line, &back) || back != text)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    probeReport report;
    std::string why;
    if (!probeReport::parse(text, &report, &why)) {
        if (why.empty())
            abort();
        return 0;
    }
    for (const std::string* field :
         {&report.mode, &report.stage, &report.loaderMessage, &report.mime, &report.name, &report.description})
        roundTrip(*field);
    int dropped = 0;
    for (const mimeEntry& e : pluginInfo::parseMimeDescription(report.mime, &dropped)) {
        if (e.type != "*" && (e.type.find('/') == std::string::npos || e.type.find(' ') != std::string::npos))
            abort();
        for (const std::string& suffix : e.suffixes) {
            if (suffix.empty() || suffix[0] == '.' || suffix.find(',') != std::string::npos)
                abort();
        }
    }
    return 0;
}
