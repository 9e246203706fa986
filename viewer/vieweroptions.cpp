#include "viewer/vieweroptions.h"

#include "kelvo/pluginfolders.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace kelvo {

namespace {

const char kDefaultUserAgent[] = "pluginviewer/" KELVO_VERSION " (X11; Linux) kelvomotifwrapper";

// Whole decimal number in [low, high].
bool parseNumber(const std::string& text, long low, long high, long* value)
{
    if (text.empty() || text.size() > 12)
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    *value = v;
    return true;
}

bool parseYesNo(const std::string& text, bool* value)
{
    static const char* const yes[] = {"yes", "on", "true", "1"};
    static const char* const no[] = {"no", "off", "false", "0"};
    for (const char* y : yes) {
        if (text == y) {
            *value = true;
            return true;
        }
    }
    for (const char* n : no) {
        if (text == n) {
            *value = false;
            return true;
        }
    }
    return false;
}

bool parseSize(const std::string& text, unsigned* width, unsigned* height)
{
    const size_t x = text.find('x');
    long w = 0, h = 0;
    if (x == std::string::npos || !parseNumber(text.substr(0, x), 1, 16384, &w) ||
        !parseNumber(text.substr(x + 1), 1, 16384, &h))
        return false;
    *width = static_cast<unsigned>(w);
    *height = static_cast<unsigned>(h);
    return true;
}

} // namespace

viewerOptions::viewerOptions()
    : mHelp(false), mVersion(false), mList(false), mInfo(false), mJson(false), mRescan(false),
      mStrictType(false), mSingleArgument(false), mWidth(640), mHeight(480), mFullPage(false),
      mUserAgent(kDefaultUserAgent), mJavascript(false), mAsd(false), mOffline(false), mAfterMs(1000),
      mTrace(false), mVerbose(false), mPrintWindowId(false), mTimeoutMs(30000), mHangTimeoutMs(45000)
{
}

bool viewerOptions::fail(const std::string& reason)
{
    mError = reason;
    return false;
}

struct viewerOptions::option {
    const char* name;
    // The value's name in the usage; null for an option that takes none.
    const char* value;
    // Its lines in the usage, '\n' between them; may be empty.
    const char* help;
    // An option without a value sets this flag; one with a value hands it
    // to apply, which says what is wrong with it through fail().
    bool viewerOptions::*flag;
    bool (*apply)(viewerOptions& o, const std::string& name, const std::string& value);
    // Listed after the one before it, on its line (--help, --version).
    bool sameLine;
};

const std::vector<viewerOptions::option>& viewerOptions::options()
{
    using o = viewerOptions;
    static const auto seconds = [](const std::string& name, const std::string& value, int* ms, o& options) {
        long s = 0;
        if (!parseNumber(value, 1, 3600, &s))
            return options.fail(name + " needs seconds (1 to 3600), not \"" + value + "\"");
        *ms = static_cast<int>(s * 1000);
        return true;
    };
    static const auto fileName = [](const std::string& name, const std::string& value, std::string* to,
                                    o& options) {
        if (value.empty())
            return options.fail(name + " needs a file name");
        *to = value;
        return true;
    };
    static const auto yesNo = [](const std::string& name, const std::string& value, bool* to, o& options) {
        return parseYesNo(value, to) || options.fail(name + " needs yes or no, not \"" + value + "\"");
    };
    // In the order --help lists them.
    static const std::vector<option> table = {
        {"--info", nullptr, "print the plugin's name, description, file and MIME types", &o::mInfo, nullptr,
         false},
        {"--list", nullptr, "print every plugin of the plugin folders, one a line", &o::mList, nullptr, false},
        {"--json", nullptr, "with --info or --list: as JSON", &o::mJson, nullptr, false},
        {"--plugin-path", "DIRS", "the plugin folders (':' between them) instead", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             x.mPluginFolders = pluginFolders::split(v);
             return !x.mPluginFolders.empty() || x.fail("--plugin-path needs folders, separated by ':'");
         },
         false},
        {"--rescan", nullptr,
         "ask every plugin again instead of using the cache (after\n"
         "a change to what plugins read: their files, $HOME)",
         &o::mRescan, nullptr, false},
        {"--strict-type", nullptr,
         "refuse a document type the plugin does not declare\n"
         "(else a warning)",
         &o::mStrictType, nullptr, false},
        {"--type", "MIME", "MIME type of the document (default: from its content)", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             if (v.find('/') == std::string::npos || v.find_first_of(" \t") != std::string::npos)
                 return x.fail("--type needs a MIME type such as text/plain, not \"" + v + "\"");
             x.mMimeType = v;
             return true;
         },
         false},
        {"--param", "NAME=VALUE", "one more embed parameter (repeatable)", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             const size_t p = v.find('=');
             if (p == std::string::npos || p == 0)
                 return x.fail("--param needs NAME=VALUE, not \"" + v + "\"");
             x.mParameters.emplace_back(v.substr(0, p), v.substr(p + 1));
             return true;
         },
         false},
        {"--size", "WxH", "size of the plugin area (default 640x480)", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             return parseSize(v, &x.mWidth, &x.mHeight) ||
                    x.fail("--size needs WIDTHxHEIGHT (1 to 16384 each), not \"" + v + "\"");
         },
         false},
        {"--full-page", nullptr, "create the instance in full-page mode", &o::mFullPage, nullptr, false},
        {"--user-agent", "TEXT", "the answer to NPN_UserAgent", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             x.mUserAgent = v;
             return true;
         },
         false},
        {"--javascript", "yes|no", "NPNVjavascriptEnabledBool (default no)", nullptr,
         [](o& x, const std::string& n, const std::string& v) { return yesNo(n, v, &x.mJavascript, x); },
         false},
        {"--asd", "yes|no", "NPNVasdEnabledBool (default no)", nullptr,
         [](o& x, const std::string& n, const std::string& v) { return yesNo(n, v, &x.mAsd, x); }, false},
        {"--offline", "yes|no", "NPNVisOfflineBool (default no)", nullptr,
         [](o& x, const std::string& n, const std::string& v) { return yesNo(n, v, &x.mOffline, x); }, false},
        {"--plugin-output", "FILE", "where streams that the plugin writes go (default stdout)", nullptr,
         [](o& x, const std::string& n, const std::string& v) { return fileName(n, v, &x.mPluginOutput, x); },
         false},
        {"--screenshot", "OUT.png", "write a PNG of the window and quit", nullptr,
         [](o& x, const std::string& n, const std::string& v) { return fileName(n, v, &x.mScreenshot, x); },
         false},
        {"--after", "MS", "take it MS ms after the document was delivered (1000)", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             long ms = 0;
             if (!parseNumber(v, 0, 3600000, &ms))
                 return x.fail("--after needs milliseconds (0 to 3600000), not \"" + v + "\"");
             x.mAfterMs = static_cast<int>(ms);
             return true;
         },
         false},
        {"--trace", nullptr, "print every message to and from the host on stderr", &o::mTrace, nullptr, false},
        {"--verbose", nullptr,
         "also say which plugin was picked, from which folder, and\n"
         "how the plugin host ended when all went well",
         &o::mVerbose, nullptr, false},
        {"--record", "FILE",
         "write every message to and from the host to FILE, for\n"
         "kelvoreplay",
         nullptr,
         [](o& x, const std::string& n, const std::string& v) { return fileName(n, v, &x.mRecordPath, x); },
         false},
        {"--print-window-id", nullptr, "print the window's X id on stdout (\"window 0x...\")",
         &o::mPrintWindowId, nullptr, false},
        {"--timeout", "SECONDS",
         "longest wait for a remote document's first data, and for\n"
         "the plugin to be done before --screenshot (default 30)",
         nullptr,
         [](o& x, const std::string& n, const std::string& v) { return seconds(n, v, &x.mTimeoutMs, x); },
         false},
        {"--hang-timeout", "SECONDS",
         "the plugin host is not responding when it sends nothing\n"
         "this long while a reply is awaited (default 45)",
         nullptr,
         [](o& x, const std::string& n, const std::string& v) { return seconds(n, v, &x.mHangTimeoutMs, x); },
         false},
        {"--host", "PATH",
         "the kelvomotifwrapper to run (default: the one built for\n"
         "the plugin's code, 64-bit or 32-bit x86)",
         nullptr,
         [](o& x, const std::string&, const std::string& v) {
             if (v.empty())
                 return x.fail("--host needs a path");
             x.mHostPath = v;
             return true;
         },
         false},
        {"--host-arg", "ARG", "toolkit option for the host (repeatable)", nullptr,
         [](o& x, const std::string&, const std::string& v) {
             x.mHostArguments.push_back(v);
             return true;
         },
         false},
        {"--help", nullptr, "", &o::mHelp, nullptr, false},
        {"--version", nullptr, "", &o::mVersion, nullptr, true},
    };
    return table;
}

const viewerOptions::option* viewerOptions::find(const std::string& name)
{
    // -h is --help, as most programs have it; the usage does not list it.
    const std::string wanted = name == "-h" ? std::string("--help") : name;
    for (const option& o : options()) {
        if (wanted == o.name)
            return &o;
    }
    return nullptr;
}

bool viewerOptions::parse(int argc, const char* const* argv)
{
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const option* o = find(name);
        if (!o)
            return fail("unknown option " + name);
        if (!o->value) {
            if (inlineValue)
                return fail("option " + name + " takes no value");
            this->*(o->flag) = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc)
                return fail("option " + name + " needs a value");
            value = argv[++i];
        }
        if (!o->apply(*this, name, value))
            return false;
    }
    if (mHelp || mVersion)
        return true;
    if (mList && mInfo)
        return fail("--list and --info do not go together");
    if (mList) {
        if (!positional.empty())
            return fail("--list takes no plugin or document: \"" + positional[0] + "\"");
        return true;
    }
    if (mJson && !mInfo)
        return fail("--json goes with --list or --info");
    if (positional.empty())
        return fail(mInfo ? "--info needs a plugin" : "no plugin or document given");
    if (positional.size() > (mInfo ? 1u : 2u))
        return fail("too many arguments: \"" + positional[mInfo ? 1 : 2] + "\"");
    mPluginPath = positional[0];
    mSingleArgument = positional.size() == 1 && !mInfo;
    if (positional.size() == 2)
        mSource = positional[1];
    return true;
}

void viewerOptions::takeArgumentAsDocument()
{
    if (!mSingleArgument)
        return;
    mSource = mPluginPath;
    mPluginPath.clear();
    mSingleArgument = false;
}

std::string viewerOptions::usage(const std::string& program)
{
    std::string text = "usage: " + program +
                       " [options] [PLUGIN] [FILE | URL | -]\n"
                       "       " +
                       program +
                       " --info [--json] PLUGIN\n"
                       "       " +
                       program +
                       " --list [--json]\n"
                       "Shows an NPAPI plugin in a window, run by kelvomotifwrapper, and streams FILE,\n"
                       "URL or standard input (-) to it as its src document.\n"
                       "\n"
                       "PLUGIN is a library's path, the file name of a plugin in the plugin folders,\n"
                       "or a MIME type that one of them declares. Without it the plugin is the first\n"
                       "one in the folders that declares the document's type, or else its suffix. A\n"
                       "single argument is the plugin when it is a library (or names one), else the\n"
                       "document. Plugin folders, in this order: each of $MOZ_PLUGIN_PATH,\n"
                       "~/.mozilla/plugins, /usr/lib/mozilla/plugins, /usr/lib/browser-plugins and\n"
                       "this installation's own; what each plugin is stays in\n"
                       "$XDG_CACHE_HOME/kelvo/plugins.cache until its file changes.\n"
                       "\n";
    // Option lines: the names at two columns, what they do at 25.
    for (const option& o : options()) {
        std::string names = o.name;
        if (o.value)
            names += std::string(" ") + o.value;
        if (o.sameLine) {
            text.insert(text.size() - 1, ", " + names);
            continue;
        }
        std::string help = o.help;
        std::string line = "  " + names;
        if (!help.empty())
            line += std::string(names.size() < 22 ? 22 - names.size() : 0, ' ') + " ";
        for (size_t at = 0, next = 0; at < help.size(); at = next + 1) {
            next = std::min(help.find('\n', at), help.size());
            if (at > 0)
                line += std::string(25, ' ');
            line += help.substr(at, next - at) + (next < help.size() ? "\n" : "");
        }
        text += line + "\n";
    }
    return text + "\n"
                  "When the plugin host crashes or stops responding (it is then killed), the window\n"
                  "says so where the plugin was: click in it or press a key to restart the plugin.\n"
                  "A fresh host makes the instance again with the same parameters and gets the\n"
                  "document again (at most one attempt a second). With --screenshot the picture\n"
                  "shows the message and the viewer ends instead.\n"
                  "\n"
                  "A screenshot waits, after --after, until the plugin host has handled all it was\n"
                  "given (the first expose of the plugin's window among it) and its drawing has\n"
                  "reached the X server; a host not done within --timeout gets its picture all the\n"
                  "same, with a warning and status 4. A plugin that cannot be loaded leaves no\n"
                  "picture: nothing is written, and the viewer ends with status 2 and one line on\n"
                  "stderr that says why.\n"
                  "\n"
                  "Exit status: 0 done, 1 bad command line, 2 could not start or load (or write\n"
                  "the screenshot, the recording or the plugin's output), 3 the plugin host died or\n"
                  "stopped responding (and was not brought back), 4 the screenshot was taken before\n"
                  "the document had been delivered or the plugin host had done its drawing.\n";
}

} // namespace kelvo
