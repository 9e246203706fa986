#include "viewer/vieweroptions.h"

#include "browser/pluginfolders.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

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
        auto takeValue = [&]() -> bool {
            if (inlineValue)
                return true;
            if (i + 1 >= argc)
                return fail("option " + name + " needs a value");
            value = argv[++i];
            return true;
        };
        auto noValue = [&]() -> bool {
            return inlineValue ? fail("option " + name + " takes no value") : true;
        };

        if (name == "--help" || name == "-h") {
            if (!noValue())
                return false;
            mHelp = true;
        } else if (name == "--version") {
            if (!noValue())
                return false;
            mVersion = true;
        } else if (name == "--verbose") {
            if (!noValue())
                return false;
            mVerbose = true;
        } else if (name == "--trace") {
            if (!noValue())
                return false;
            mTrace = true;
        } else if (name == "--list" || name == "--info" || name == "--json" || name == "--rescan" ||
                   name == "--strict-type") {
            if (!noValue())
                return false;
            bool* flag = name == "--list"     ? &mList
                         : name == "--info"   ? &mInfo
                         : name == "--json"   ? &mJson
                         : name == "--rescan" ? &mRescan
                                              : &mStrictType;
            *flag = true;
        } else if (name == "--plugin-path") {
            if (!takeValue())
                return false;
            mPluginFolders = pluginFolders::split(value);
            if (mPluginFolders.empty())
                return fail("--plugin-path needs folders, separated by ':'");
        } else if (name == "--print-window-id") {
            if (!noValue())
                return false;
            mPrintWindowId = true;
        } else if (name == "--full-page") {
            if (!noValue())
                return false;
            mFullPage = true;
        } else if (name == "--host") {
            if (!takeValue())
                return false;
            if (value.empty())
                return fail("--host needs a path");
            mHostPath = value;
        } else if (name == "--host-arg") {
            if (!takeValue())
                return false;
            mHostArguments.push_back(value);
        } else if (name == "--type") {
            if (!takeValue())
                return false;
            if (value.find('/') == std::string::npos || value.find_first_of(" \t") != std::string::npos)
                return fail("--type needs a MIME type such as text/plain, not \"" + value + "\"");
            mMimeType = value;
        } else if (name == "--param") {
            if (!takeValue())
                return false;
            const size_t p = value.find('=');
            if (p == std::string::npos || p == 0)
                return fail("--param needs NAME=VALUE, not \"" + value + "\"");
            mParameters.emplace_back(value.substr(0, p), value.substr(p + 1));
        } else if (name == "--size") {
            if (!takeValue())
                return false;
            if (!parseSize(value, &mWidth, &mHeight))
                return fail("--size needs WIDTHxHEIGHT (1 to 16384 each), not \"" + value + "\"");
        } else if (name == "--user-agent") {
            if (!takeValue())
                return false;
            mUserAgent = value;
        } else if (name == "--javascript" || name == "--asd" || name == "--offline") {
            if (!takeValue())
                return false;
            bool* target = name == "--javascript" ? &mJavascript : name == "--asd" ? &mAsd : &mOffline;
            if (!parseYesNo(value, target))
                return fail(name + " needs yes or no, not \"" + value + "\"");
        } else if (name == "--plugin-output") {
            if (!takeValue())
                return false;
            if (value.empty())
                return fail("--plugin-output needs a file name");
            mPluginOutput = value;
        } else if (name == "--screenshot") {
            if (!takeValue())
                return false;
            if (value.empty())
                return fail("--screenshot needs a file name");
            mScreenshot = value;
        } else if (name == "--after") {
            if (!takeValue())
                return false;
            long ms = 0;
            if (!parseNumber(value, 0, 3600000, &ms))
                return fail("--after needs milliseconds (0 to 3600000), not \"" + value + "\"");
            mAfterMs = static_cast<int>(ms);
        } else if (name == "--timeout") {
            if (!takeValue())
                return false;
            long seconds = 0;
            if (!parseNumber(value, 1, 3600, &seconds))
                return fail("--timeout needs seconds (1 to 3600), not \"" + value + "\"");
            mTimeoutMs = static_cast<int>(seconds * 1000);
        } else if (name == "--hang-timeout") {
            if (!takeValue())
                return false;
            long seconds = 0;
            if (!parseNumber(value, 1, 3600, &seconds))
                return fail("--hang-timeout needs seconds (1 to 3600), not \"" + value + "\"");
            mHangTimeoutMs = static_cast<int>(seconds * 1000);
        } else if (name == "--record") {
            if (!takeValue())
                return false;
            if (value.empty())
                return fail("--record needs a file name");
            mRecordPath = value;
        } else {
            return fail("unknown option " + name);
        }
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
    return "usage: " + program + " [options] [PLUGIN] [FILE | URL | -]\n"
           "       " + program + " --info [--json] PLUGIN\n"
           "       " + program + " --list [--json]\n"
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
           "\n"
           "  --info                 print the plugin's name, description, file and MIME types\n"
           "  --list                 print every plugin of the plugin folders, one a line\n"
           "  --json                 with --info or --list: as JSON\n"
           "  --plugin-path DIRS     the plugin folders (':' between them) instead\n"
           "  --rescan               ask every plugin again instead of using the cache (after\n"
           "                         a change to what plugins read: their files, $HOME)\n"
           "  --strict-type          refuse a document type the plugin does not declare\n"
           "                         (else a warning)\n"
           "  --type MIME            MIME type of the document (default: from its content)\n"
           "  --param NAME=VALUE     one more embed parameter (repeatable)\n"
           "  --size WxH             size of the plugin area (default 640x480)\n"
           "  --full-page            create the instance in full-page mode\n"
           "  --user-agent TEXT      the answer to NPN_UserAgent\n"
           "  --javascript yes|no    NPNVjavascriptEnabledBool (default no)\n"
           "  --asd yes|no           NPNVasdEnabledBool (default no)\n"
           "  --offline yes|no       NPNVisOfflineBool (default no)\n"
           "  --plugin-output FILE   where streams that the plugin writes go (default stdout)\n"
           "  --screenshot OUT.png   write a PNG of the window and quit\n"
           "  --after MS             take it MS ms after the document was delivered (1000)\n"
           "  --trace                print every message to and from the host on stderr\n"
           "  --verbose              also say which plugin was picked, from which folder, and\n"
           "                         how the plugin host ended when all went well\n"
           "  --record FILE          write every message to and from the host to FILE, for\n"
           "                         kelvoreplay\n"
           "  --print-window-id      print the window's X id on stdout (\"window 0x...\")\n"
           "  --timeout SECONDS      longest wait for a remote document's first data, and for\n"
           "                         the plugin to be done before --screenshot (default 30)\n"
           "  --hang-timeout SECONDS the plugin host is not responding when it sends nothing\n"
           "                         this long while a reply is awaited (default 45)\n"
           "  --host PATH            the kelvomotifwrapper to run (default: the one built for\n"
           "                         the plugin's code, 64-bit or 32-bit x86)\n"
           "  --host-arg ARG         toolkit option for the host (repeatable)\n"
           "  --help, --version\n"
           "\n"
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

}  // namespace kelvo
