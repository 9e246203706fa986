/*
 * Turns the command line into a benchConfig by way of one table. Each row of kOptions holds an
 * option's name, the name of its value and a function that checks the value and writes it into the
 * config. parse() looks every argument up in that table and usage() prints the same table, so a
 * new row is enough to make an option both accepted and listed. Rows are applied in command-line
 * order over the defaults, and the first value refused ends the parsing with the config partly
 * changed.
 */
#include "bench/benchconfig.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace kelvo {

namespace {

// Splits at commas and drops empty items: "a,,b" gives "a" and "b", and an empty list gives no
// items.
std::vector<std::string> splitList(const std::string& list)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= list.size()) {
        // find() gives npos after the last comma; capping it at the size makes the end of the text
        // close the last item, and start then passes the size and ends the loop.
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// A buffer's size asked, in KiB (0: the system's default).
bool kibAsBytes(const std::string& value, int* bytes)
{
    // The upper limit, 1048576 KiB, comes to 1073741824 bytes, which still fits an int. On a
    // refused value *bytes keeps what it had.
    const long kib = strtol(value.c_str(), nullptr, 10);
    if (kib < 0 || kib > 1 << 20)
        return false;
    *bytes = static_cast<int>(kib * 1024);
    return true;
}

// One row per option, in the order the usage lists them.
struct benchOption {
    const char* name;
    // The value's name in the usage; null for an option that takes none.
    const char* value;
    // False when the value is not usable.
    bool (*apply)(benchConfig& config, const std::string& value);
};

const benchOption kOptions[] = {
    {"--quick", nullptr,
     [](benchConfig& config, const std::string&) {
         // Overwrites the amounts and counts with the short run's, so a --mib or --embedder-mib
         // given before --quick is lost, while one given after it holds.
         config.makeQuick();
         return true;
     }},
    {"--json", "FILE",
     [](benchConfig& config, const std::string& value) {
         config.jsonPath = value;
         return true;
     }},
    {"--host", "PATH",
     [](benchConfig& config, const std::string& value) {
         config.hostPath = value;
         return true;
     }},
    {"--plugin", "PATH",
     [](benchConfig& config, const std::string& value) {
         config.pluginPath = value;
         return true;
     }},
    {"--i386-plugin", "PATH|none",
     [](benchConfig& config, const std::string& value) {
         // The default path is set at build time and may not be empty, so "none" is the word that
         // clears it, and an empty path means no 32-bit host.
         config.i386PluginPath = value == "none" ? std::string() : value;
         return true;
     }},
    {"--sections", "stream,rtt,push,cycles,startup",
     [](benchConfig& config, const std::string& value) {
         // The list replaces the default sections instead of adding to them; being a set, it drops
         // repeats and the order given.
         config.sections.clear();
         for (const std::string& item : splitList(value))
             config.sections.insert(item);
         return true;
     }},
    {"--mib", "N",
     [](benchConfig& config, const std::string& value) {
         const long long mib = strtoll(value.c_str(), nullptr, 10);
         if (mib <= 0)
             return false;
         // One figure sets both directions: 16 gives 16777216 bytes per write size and as many for
         // the push.
         config.streamBytes = config.pushBytes = mib << 20;
         return true;
     }},
    {"--sizes", "64,4,200",
     [](benchConfig& config, const std::string& value) {
         config.writeSizesKib.clear();
         for (const std::string& item : splitList(value)) {
             const int kib = atoi(item.c_str());
             // The host never tells the browser that it takes more.
             if (kib <= 0 || kib > 200)
                 return false;
             config.writeSizesKib.push_back(kib);
         }
         // Order and repeats are kept as given. A list of commas alone leaves nothing to measure
         // and is refused.
         return !config.writeSizesKib.empty();
     }},
    {"--cpus", "BROWSER,PEER",
     [](benchConfig& config, const std::string& value) {
         const std::vector<std::string> cpus = splitList(value);
         if (cpus.size() != 2)
             return false;
         config.browserCpu = atoi(cpus[0].c_str());
         config.peerCpu = atoi(cpus[1].c_str());
         // CPU_SETSIZE is the number of CPUs a cpu_set_t can hold, so a number from there on could
         // not be put in an affinity mask. Negative ones are refused because -1 in the config
         // stands for not pinned.
         return config.browserCpu >= 0 && config.peerCpu >= 0 && config.browserCpu < CPU_SETSIZE &&
                config.peerCpu < CPU_SETSIZE;
     }},
    {"--pipe-kib", "N",
     [](benchConfig& config, const std::string& value) { return kibAsBytes(value, &config.pipeBytes); }},
    {"--socket-kib", "N",
     [](benchConfig& config, const std::string& value) { return kibAsBytes(value, &config.socketBytes); }},
    {"--transports", "socketpair,pipes",
     [](benchConfig& config, const std::string& value) {
         config.transports.clear();
         for (const std::string& item : splitList(value)) {
             if (item == "socketpair")
                 config.transports.push_back(hostLaunch::transport::socketPair);
             else if (item == "pipes")
                 config.transports.push_back(hostLaunch::transport::pipes);
             else
                 return false;
         }
         // One or two different transports: "pipes,socketpair" passes, "pipes,pipes" does not. The
         // order given is kept and matters, since the cycle measurement labels its rows with the
         // first one, and the list must not be empty for that.
         return !config.transports.empty() && config.transports.size() <= 2 &&
                (config.transports.size() != 2 || config.transports[0] != config.transports[1]);
     }},
    {"--embedder-mib", "N",
     [](benchConfig& config, const std::string& value) {
         config.embedderMib = strtoll(value.c_str(), nullptr, 10);
         return config.embedderMib > 0 && config.embedderMib <= 1 << 20;
     }},
};

} // namespace

// The plugin path is checked only after the loop, because it may come from the build's default as
// well as from an option anywhere on the line.
bool benchConfig::parse(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const benchOption* option = nullptr;
        for (const benchOption& o : kOptions) {
            if (a == o.name)
                option = &o;
        }
        // An option that takes a value must not be the last argument, or the argv[++i] below would
        // go past the arguments.
        if (!option || (option->value && i + 1 >= argc)) {
            fputs(usage().c_str(), stderr);
            return false;
        }
        // The increment consumes the value, so the loop does not take it for an option.
        if (!option->apply(*this, option->value ? argv[++i] : ""))
            return false;
    }
    if (pluginPath.empty()) {
        fprintf(stderr, "kelvobench: the plugin path is needed (--plugin)\n");
        return false;
    }
    return true;
}

std::string benchConfig::usage()
{
    // "[--name VALUE]" for each, in lines of at most 71 characters under the
    // first one's.
    const std::string start = "usage: kelvobench";
    std::string text = start;
    size_t lineStart = 0;
    for (const benchOption& o : kOptions) {
        const std::string item = std::string("[") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
        // The 1 is the space before the item. The first line shows the limit: 17 characters of
        // start, then 10, 14, 14 and 16 for the items up to --plugin make exactly 71, so
        // --i386-plugin is the first to wrap.
        if (text.size() - lineStart + 1 + item.size() > 71) {
            text += "\n";
            // Taken before the indent is added, so that the indent counts towards the new line's
            // length.
            lineStart = text.size();
            text += std::string(start.size(), ' ');
        }
        text += " " + item;
    }
    return text + "\n";
}

const char* transportName(hostLaunch::transport kind)
{
    return kind == hostLaunch::transport::pipes ? "pipes" : "socketpair";
}

} // namespace kelvo
