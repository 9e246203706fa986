// The viewer's building blocks on their own: command line, URL resolution,
// data spools, plugin output, content types and PNG files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "viewer/dataspool.h"
#include "viewer/mimesniffer.h"
#include "viewer/pluginlisting.h"
#include "viewer/pluginoutput.h"
#include "viewer/pngimage.h"
#include "viewer/urllocation.h"
#include "viewer/vieweroptions.h"

using namespace kelvo;

namespace {

// Gives a test its own directory under /tmp and removes it with everything inside at scope end.
// The tests declare it before the objects that use its files, so those are destroyed first and the
// directory goes last.
class scratchDir {
public:
    scratchDir()
    {
        // Has to be a writable array rather than a pointer to a literal, because mkdtemp replaces
        // the six X characters in place and returns this same buffer.
        char pattern[] = "/tmp/viewerparts-XXXXXX";
        const char* made = mkdtemp(pattern);
        // mkdtemp returns null on failure, and a std::string must not be built from null. The
        // empty path then tells the destructor that there is nothing to remove.
        mPath = made ? made : "";
    }
    ~scratchDir()
    {
        // The '!' uses the result of system(), since a cast to void alone does not silence GCC's
        // unused-result warning. A failed removal is deliberately not reported.
        if (!mPath.empty())
            (void)!system(("rm -rf '" + mPath + "'").c_str());
    }
    // Only joins the names and creates nothing, so tests can also ask for files that must not
    // exist. An empty name yields the directory itself with a trailing slash.
    std::string path(const std::string& name) const { return mPath + "/" + name; }
    // The stream is a temporary that dies at the end of its statement, so the content is flushed
    // and the file closed before the path is handed back. An existing file of that name is
    // replaced.
    std::string write(const std::string& name, const std::string& content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

private:
    std::string mPath;
};

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file. Comparing
    // with non-empty text therefore also proves that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the arguments by value, so putting the program name in front as argv[0] leaves the
// caller's table untouched. No null pointer follows the last argument, so the argument count is
// the only end marker the parser gets.
bool parse(viewerOptions* o, std::vector<const char*> args)
{
    args.insert(args.begin(), "pluginviewer");
    return o->parse(static_cast<int>(args.size()), args.data());
}

// --- viewerOptions ---------------------------------------------------------

TEST(ViewerOptions, Defaults)
{
    viewerOptions o;
    // A lone argument counts as the plugin, not as the document, until takeArgumentAsDocument()
    // says otherwise.
    ASSERT_TRUE(parse(&o, {"plugin.so"})) << o.error();
    EXPECT_EQ(o.pluginPath(), "plugin.so");
    EXPECT_FALSE(o.hasSource());
    EXPECT_EQ(o.width(), 640u);
    EXPECT_EQ(o.height(), 480u);
    EXPECT_FALSE(o.javascriptEnabled());
    EXPECT_FALSE(o.offline());
    EXPECT_FALSE(o.trace());
    EXPECT_TRUE(o.screenshotPath().empty());
    EXPECT_TRUE(o.pluginOutput().empty());
    EXPECT_TRUE(o.recordPath().empty());
    // Both timeouts are kept in milliseconds, although the command line gives them in seconds.
    EXPECT_EQ(o.timeoutMs(), 30000);
    EXPECT_EQ(o.hangTimeoutMs(), 45000);
    // Compares just the first 12 characters, the length of "pluginviewer", so whatever follows the
    // name in the default user agent may change freely.
    EXPECT_EQ(o.userAgent().compare(0, 12, "pluginviewer"), 0) << o.userAgent();
}

TEST(ViewerOptions, AcceptedCommandLines)
{
    viewerOptions o;
    // Mixes both ways of giving a value, "--type text/html" and "--size=300x200", with flags that
    // take none, such as --trace. The two bare words at the end are the plugin and the document.
    ASSERT_TRUE(parse(&o, {"--type",
                           "text/html",
                           "--param",
                           "a=1",
                           "--param=b=x=y",
                           "--size=300x200",
                           "--user-agent",
                           "UA/2",
                           "--javascript",
                           "yes",
                           "--asd=on",
                           "--offline",
                           "1",
                           "--plugin-output",
                           "out.bin",
                           "--screenshot",
                           "s.png",
                           "--after",
                           "250",
                           "--trace",
                           "--print-window-id",
                           "--timeout",
                           "5",
                           "--hang-timeout=7",
                           "--record",
                           "session.rec",
                           "--host",
                           "/h",
                           "--host-arg",
                           "-xrm",
                           "--host-arg",
                           "x: y",
                           "--full-page",
                           "p.so",
                           "-"}))
        << o.error();
    EXPECT_EQ(o.mimeType(), "text/html");
    // Has to be an ASSERT: with fewer than two entries the indexing below would run past the end
    // of the vector.
    ASSERT_EQ(o.parameters().size(), 2u);
    EXPECT_EQ(o.parameters()[0], std::make_pair(std::string("a"), std::string("1")));
    // Only the first '=' separates the name.
    EXPECT_EQ(o.parameters()[1], std::make_pair(std::string("b"), std::string("x=y")));
    EXPECT_EQ(o.width(), 300u);
    EXPECT_EQ(o.height(), 200u);
    EXPECT_EQ(o.userAgent(), "UA/2");
    EXPECT_TRUE(o.javascriptEnabled());
    EXPECT_TRUE(o.asdEnabled());
    EXPECT_TRUE(o.offline());
    EXPECT_EQ(o.pluginOutput(), "out.bin");
    EXPECT_EQ(o.screenshotPath(), "s.png");
    // --after is already in milliseconds, so 250 stays 250, while --timeout 5 below becomes 5000.
    EXPECT_EQ(o.screenshotDelayMs(), 250);
    EXPECT_TRUE(o.trace());
    EXPECT_TRUE(o.printWindowId());
    EXPECT_EQ(o.timeoutMs(), 5000);
    EXPECT_EQ(o.hangTimeoutMs(), 7000);
    EXPECT_EQ(o.recordPath(), "session.rec");
    EXPECT_EQ(o.hostPath(), "/h");
    // Repeated --host-arg values keep their order. "-xrm" shows that the word after an option is
    // taken as its value even when it starts with a dash.
    EXPECT_EQ(o.hostArguments(), (std::vector<std::string>{"-xrm", "x: y"}));
    EXPECT_TRUE(o.fullPage());
    EXPECT_EQ(o.pluginPath(), "p.so");
    // A document given as "-" means standard input and is not mistaken for an option.
    EXPECT_TRUE(o.sourceIsStdin());
}

TEST(ViewerOptions, DoubleDashEndsTheOptions)
{
    viewerOptions o;
    // After "--" each word is positional even if it looks like an option: the first becomes the
    // plugin, and "--trace" becomes the document without switching tracing on.
    ASSERT_TRUE(parse(&o, {"--", "--odd-plugin.so", "--trace"})) << o.error();
    EXPECT_EQ(o.pluginPath(), "--odd-plugin.so");
    EXPECT_EQ(o.source(), "--trace");
    EXPECT_FALSE(o.trace());
}

TEST(ViewerOptions, RefusedCommandLines)
{
    // Each row pairs a command line with a fragment of the message it must produce, so the rest of
    // the wording can change. The first row passes no arguments beyond the program name. For
    // --hang-timeout both 0 and 3601 are out of range.
    struct {
        std::vector<const char*> args;
        const char* inError;
    } cases[] = {
        {{}, "no plugin"},
        {{"a.so", "b", "c"}, "too many"},
        {{"--bogus", "a.so"}, "unknown option --bogus"},
        {{"a.so", "--type"}, "needs a value"},
        {{"--type", "plain", "a.so"}, "MIME type"},
        {{"--param", "novalue", "a.so"}, "NAME=VALUE"},
        {{"--param", "=x", "a.so"}, "NAME=VALUE"},
        {{"--size", "300", "a.so"}, "WIDTHxHEIGHT"},
        {{"--size", "0x10", "a.so"}, "WIDTHxHEIGHT"},
        {{"--size", "10x-5", "a.so"}, "WIDTHxHEIGHT"},
        {{"--after", "-1", "a.so"}, "milliseconds"},
        {{"--after", "12ms", "a.so"}, "milliseconds"},
        {{"--timeout", "0", "a.so"}, "seconds"},
        {{"--hang-timeout", "0", "a.so"}, "--hang-timeout needs seconds"},
        {{"--hang-timeout", "3601", "a.so"}, "--hang-timeout needs seconds"},
        {{"--record=", "a.so"}, "--record needs a file name"},
        {{"a.so", "--record"}, "needs a value"},
        {{"--javascript", "maybe", "a.so"}, "yes or no"},
        {{"--trace=1", "a.so"}, "takes no value"},
        {{"--screenshot=", "a.so"}, "file name"},
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so that no value or error text from an earlier row can
        // satisfy the checks.
        viewerOptions o;
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        // Adds the command line to any failure message, as the assertions below are the same for
        // every row.
        SCOPED_TRACE(joined);
        EXPECT_FALSE(parse(&o, c.args));
        EXPECT_NE(o.error().find(c.inError), std::string::npos) << o.error();
    }
}

TEST(ViewerOptions, HelpNeedsNoPlugin)
{
    viewerOptions o;
    // --help makes parse() succeed without a plugin, whereas the same call with no arguments at
    // all is refused with "no plugin".
    ASSERT_TRUE(parse(&o, {"--help"}));
    EXPECT_TRUE(o.helpRequested());
    const std::string usage = viewerOptions::usage("pluginviewer");
    // "(default 45)" belongs with the 45000 ms expected in the Defaults test; a new default hang
    // timeout means changing both.
    for (const char* option : {"--type", "--param", "--screenshot", "--after", "--trace", "--host",
                               "--user-agent", "--plugin-output", "--javascript", "--offline", "--record",
                               "--hang-timeout", "(default 45)", "press a key to restart"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(ViewerOptions, ListInfoAndThePluginFolders)
{
    viewerOptions list;
    // The folder list is split at colons and empty pieces are dropped, so "/a::/b:" gives just /a
    // and /b. A list of nothing but colons leaves no folder and is refused further down.
    ASSERT_TRUE(parse(&list, {"--list", "--json", "--rescan", "--plugin-path", "/a::/b:"})) << list.error();
    EXPECT_TRUE(list.listRequested());
    EXPECT_TRUE(list.json());
    EXPECT_TRUE(list.rescan());
    EXPECT_EQ(list.pluginFolders(), (std::vector<std::string>{"/a", "/b"}));

    viewerOptions info;
    ASSERT_TRUE(parse(&info, {"--info", "application/x-foo"})) << info.error();
    EXPECT_TRUE(info.infoRequested());
    // --info keeps its argument in pluginPath() even when it is a MIME type instead of a file.
    EXPECT_EQ(info.pluginPath(), "application/x-foo");
    EXPECT_FALSE(info.singleArgument()) << "--info's argument is always the plugin";

    // One argument may turn out to be the document.
    viewerOptions single;
    ASSERT_TRUE(parse(&single, {"--strict-type", "doc.txt"})) << single.error();
    EXPECT_TRUE(single.strictType());
    EXPECT_TRUE(single.singleArgument());
    // Moves the lone argument from the plugin to the document, leaving the plugin path empty. The
    // parser cannot tell the two apart, so the caller decides after parsing.
    single.takeArgumentAsDocument();
    EXPECT_EQ(single.pluginPath(), "");
    EXPECT_EQ(single.source(), "doc.txt");
    EXPECT_FALSE(single.singleArgument());

    viewerOptions two;
    ASSERT_TRUE(parse(&two, {"a.so", "doc.txt"}));
    EXPECT_FALSE(two.singleArgument());
    // With both arguments given there is nothing to reinterpret, so the call must leave the plugin
    // where it is.
    two.takeArgumentAsDocument();
    EXPECT_EQ(two.pluginPath(), "a.so");

    // These rows are mostly about combinations: options that are fine alone but clash, or that
    // lack the mode they belong to.
    const struct {
        std::vector<const char*> args;
        const char* inError;
    } refused[] = {
        {{"--list", "a.so"}, "--list takes no plugin"},
        {{"--list", "--info", "a.so"}, "do not go together"},
        {{"--info"}, "--info needs a plugin"},
        {{"--info", "a.so", "doc"}, "too many arguments: \"doc\""},
        {{"--json", "a.so"}, "--json goes with --list or --info"},
        {{"--plugin-path", "::", "a.so"}, "--plugin-path needs folders"},
        {{"--list=yes"}, "takes no value"},
    };
    for (const auto& c : refused) {
        viewerOptions o;
        SCOPED_TRACE(c.inError);
        EXPECT_FALSE(parse(&o, c.args));
        EXPECT_NE(o.error().find(c.inError), std::string::npos) << o.error();
    }
    // The help text must also name the environment variable, the folder and the cache file that
    // affect where plugins are found, not just the options.
    const std::string usage = viewerOptions::usage("pluginviewer");
    for (const char* option : {"--info", "--list", "--json", "--plugin-path", "--rescan", "--strict-type",
                               "$MOZ_PLUGIN_PATH", "~/.mozilla/plugins", "plugins.cache"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// --- pluginListing ---------------------------------------------------------

TEST(PluginListing, JsonStringsAreValidWhateverThePluginSays)
{
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a \"quoted\" \\ path", "\"a \\\"quoted\\\" \\\\ path\""},
        {"line\nbreak\x01\x7f", "\"line\\u000abreak\\u0001\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
        // Latin-1 and broken sequences: each byte on its own.
        {"caf\xe9", "\"caf\\u00e9\""},
        {"\x80\xff", "\"\\u0080\\u00ff\""},
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},            // overlong
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""}, // a surrogate
        {"\xe2\x82", "\"\\u00e2\\u0082\""},            // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(pluginListing::jsonString(c.text), c.json);
}

TEST(PluginListing, WhatIsShownOfAPlugin)
{
    pluginInfo info;
    info.path = "/p/libx.so";
    info.size = 1234;
    // Entries are separated by semicolons and their fields by colons: type, suffixes, description.
    // "nonsense" names no type, so it is left out and counted; the last entry has a type but empty
    // suffixes and description, and is kept.
    info.setMimeDescription("application/x-a:a,aa:First;nonsense;application/x-bb::");
    info.initialized = true;
    const std::string table = pluginListing::table(info);
    EXPECT_NE(table.find("Name:         (none given)\n"), std::string::npos) << table;
    // The match stops at "modified " so that the test does not depend on how the time is printed.
    EXPECT_NE(table.find("File:         /p/libx.so (1234 bytes, modified "), std::string::npos) << table;
    EXPECT_NE(table.find("Answers:      only after NP_Initialize\n"), std::string::npos) << table;
    EXPECT_NE(table.find("Architecture: unknown\n"), std::string::npos) << table;
    // The type column is as wide as the longest type, 16 characters for application/x-bb, plus two
    // spaces. A row whose last fields are empty ends right after its type, with no trailing
    // blanks.
    EXPECT_NE(table.find("  TYPE              SUFFIXES  DESCRIPTION\n"
                         "  application/x-a   a,aa      First\n"
                         "  application/x-bb\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("(1 entry of its MIME description that name no MIME type left out)"),
              std::string::npos)
        << table;
    EXPECT_EQ(pluginListing::line(info), "/p/libx.so: (no name): application/x-a, application/x-bb");

    // Reuses the same plugin with a bad verdict. The one-line form must now give the reason
    // instead of the types, turning signal 11 into SIGSEGV and the stage "mime" into the name of
    // the function that was running.
    info.verdict.problem = loadProblem::crashed;
    info.verdict.signal = 11;
    info.verdict.stage = "mime";
    EXPECT_EQ(pluginListing::line(info),
              "/p/libx.so: not usable: it crashed with SIGSEGV in NP_GetMIMEDescription");
    const std::string json = pluginListing::json(info);
    EXPECT_NE(json.find("\"usable\":false,\"error\":{\"problem\":\"crashed\",\"message\":\"it crashed with "
                        "SIGSEGV in NP_GetMIMEDescription\"}"),
              std::string::npos)
        << json;
    // A name that was never set is null in JSON, not an empty string or the "(none given)" of the
    // table.
    EXPECT_NE(json.find("\"name\":null"), std::string::npos) << json;
}

// --- urlLocation -----------------------------------------------------------

TEST(UrlLocation, ResolvesAgainstALocalDocument)
{
    const urlLocation base = urlLocation::ofDocument("/data/pages/doc.txt");
    ASSERT_TRUE(base.isLocal());
    EXPECT_EQ(base.path(), "/data/pages/doc.txt");
    EXPECT_EQ(base.url(), "file:///data/pages/doc.txt");
    // References start from the document's folder, /data/pages/. Escapes are decoded exactly once,
    // so "a%25b" becomes "a%b", and a fragment is cut off because it is not part of the file name.
    // Surplus ".." steps stop at the root: four of them from two folders deep still give /x.
    struct {
        const char* reference;
        const char* path;
    } cases[] = {
        {"pic.png", "/data/pages/pic.png"},
        {"sub/pic.png", "/data/pages/sub/pic.png"},
        {"../other/x", "/data/other/x"},
        {"./a/./b", "/data/pages/a/b"},
        {"/etc/hosts", "/etc/hosts"},
        {"my%20file.txt", "/data/pages/my file.txt"},
        {"page.txt#part", "/data/pages/page.txt"},
        {"file:///tmp/a%25b", "/tmp/a%b"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file:/tmp/y", "/tmp/y"},
        {"file:rel.txt", "/data/pages/rel.txt"},
        {"FILE:///tmp/Upper", "/tmp/Upper"},
        {"../../../../x", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const urlLocation l = urlLocation::resolve(base, c.reference);
        ASSERT_TRUE(l.isLocal()) << l.error();
        EXPECT_EQ(l.path(), c.path);
    }
}

TEST(UrlLocation, RemoteReferences)
{
    const urlLocation local = urlLocation::ofDocument("/d/doc.txt");
    const urlLocation remoteBase = urlLocation::ofDocument("http://example.test/dir/page.html");
    ASSERT_TRUE(remoteBase.isRemote());
    // A reference with its own scheme ignores the base and keeps its spelling, upper case
    // included; even javascript: counts as remote. Against the remote base, "../up?x=1" climbs out
    // of /dir/ and keeps its query, while "//other.test/p" borrows only the scheme.
    struct {
        const urlLocation* base;
        const char* reference;
        const char* url;
    } cases[] = {
        {&local, "http://example.test/a", "http://example.test/a"},
        {&local, "HTTPS://example.test/b?q=1", "HTTPS://example.test/b?q=1"},
        {&local, "javascript:void(0)", "javascript:void(0)"},
        {&remoteBase, "pic.png", "http://example.test/dir/pic.png"},
        {&remoteBase, "/top", "http://example.test/top"},
        {&remoteBase, "../up?x=1", "http://example.test/up?x=1"},
        {&remoteBase, "//other.test/p", "http://other.test/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const urlLocation l = urlLocation::resolve(*c.base, c.reference);
        ASSERT_TRUE(l.isRemote()) << l.error();
        EXPECT_EQ(l.url(), c.url);
    }
}

TEST(UrlLocation, RefusedReferences)
{
    const urlLocation local = urlLocation::ofDocument("/d/doc.txt");
    const urlLocation remoteBase = urlLocation::ofDocument("http://example.test/dir/page.html");
    EXPECT_FALSE(urlLocation::resolve(local, "").valid());
    // Only an empty host or localhost can name a local file, so a file: URL with another host is
    // refused. The next line reaches the same case by way of the base's file: scheme.
    EXPECT_FALSE(urlLocation::resolve(local, "file://otherhost/x").valid());
    EXPECT_FALSE(urlLocation::resolve(local, "//host/x").valid());
    // A relative file: reference needs a local folder to start from, and a remote base has none.
    EXPECT_FALSE(urlLocation::resolve(remoteBase, "file:relative").valid());
    // An absolute file: URL is a local file whatever the base.
    EXPECT_TRUE(urlLocation::resolve(remoteBase, "file:///tmp/x").isLocal());
}

TEST(UrlLocation, RelativeDocumentsAreSeenFromTheCurrentDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const urlLocation l = urlLocation::ofDocument("some dir/doc.txt");
    ASSERT_TRUE(l.isLocal());
    // The expected path is normalised too, so both sides have the same form whatever directory the
    // tests are started from.
    EXPECT_EQ(l.path(), urlLocation::normalisePath(std::string(cwd) + "/some dir/doc.txt"));
    EXPECT_NE(l.url().find("some%20dir/doc.txt"), std::string::npos) << l.url();
}

TEST(UrlLocation, Helpers)
{
    // '#', '?' and '%' are escaped because in a URL they would start a fragment, a query or an
    // escape. Slashes stay, as they separate the folders.
    EXPECT_EQ(urlLocation::fileUrlOfPath("/a b/c#d?e%f"), "file:///a%20b/c%23d%3Fe%25f");
    EXPECT_EQ(urlLocation::fileUrlOfPath("/\xc3\xa9"), "file:///%C3%A9");
    // %41 and %4a decode to A and J. An escape with wrong or missing digits is left as it stands
    // instead of being dropped.
    EXPECT_EQ(urlLocation::percentDecode("a%41%4a%zz%4"), "aAJ%zz%4");
    // The doubled slash collapses, "b/.." cancels out and the final "." disappears together with
    // its slash. A plain trailing slash, as in the next line, is kept.
    EXPECT_EQ(urlLocation::normalisePath("/a//b/../c/."), "/a/c");
    EXPECT_EQ(urlLocation::normalisePath("/a/b/"), "/a/b/");
    EXPECT_EQ(urlLocation::schemeOf("Http://x"), "http");
    // A single letter before the colon is not taken for a scheme. The next two lines rule out a
    // colon that comes after a slash and a name that starts with a digit.
    EXPECT_EQ(urlLocation::schemeOf("c:/x"), "");
    EXPECT_EQ(urlLocation::schemeOf("no-scheme/x:y"), "");
    EXPECT_EQ(urlLocation::schemeOf("1ab:x"), "");
}

// --- dataSpool -------------------------------------------------------------

TEST(DataSpool, ExistingFile)
{
    scratchDir dir;
    const std::string path = dir.write("f.txt", "0123456789");
    dataSpool s;
    std::string why;
    ASSERT_TRUE(s.openFile(path, &why)) << why;
    EXPECT_TRUE(s.complete());
    EXPECT_FALSE(s.temporary());
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(s.endField(), 10u);
    std::vector<uint8_t> out;
    // The arguments are offset and count. Each read replaces the vector's content instead of
    // adding to it, as the "89" after the next read shows.
    EXPECT_TRUE(s.read(3, 4, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "3456");
    EXPECT_TRUE(s.read(8, 5, &out)) << "a read past the end is short, not an error";
    EXPECT_EQ(std::string(out.begin(), out.end()), "89");
    // An offset exactly at the end is still a successful read, with no bytes.
    EXPECT_TRUE(s.read(10, 5, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(s.append("x", 1)) << "a complete spool takes no more data";
}

TEST(DataSpool, FilesThatCannotBeOpened)
{
    scratchDir dir;
    // The second row is the scratch directory itself. /dev/null can be opened but is a device, so
    // the spool must check the kind of file and not just whether it opens.
    struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.path("missing"), "No such file"},
        {dir.path(""), "is a directory"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        dataSpool s;
        std::string why;
        EXPECT_FALSE(s.openFile(c.path, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(DataSpool, TemporaryFileGrowsAndGoesAway)
{
    // Declared outside the inner block so that the name outlives the spool, whose destructor is
    // expected to delete the file.
    std::string path;
    {
        dataSpool s;
        std::string why;
        ASSERT_TRUE(s.createTemporary(&why)) << why;
        path = s.path();
        EXPECT_TRUE(s.temporary());
        s.setExpectedLength(100);
        EXPECT_EQ(s.endField(), 100u) << "the announced length until the data is complete";
        ASSERT_TRUE(s.append("hello ", 6));
        ASSERT_TRUE(s.append("world", 5));
        EXPECT_FALSE(s.ended());
        // Read back before finish(), which shows that appended data reaches the file at once and
        // that a second reader can see it.
        EXPECT_EQ(readFile(path), "hello world");
        s.finish();
        EXPECT_TRUE(s.complete());
        // On completion the 11 bytes that really arrived replace the announced 100.
        EXPECT_EQ(s.endField(), 11u);
        s.fail("late");
        EXPECT_FALSE(s.failed()) << "a finished spool stays finished";
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "temporary file left behind: " << path;
}

TEST(DataSpool, FailureKeepsWhatArrived)
{
    dataSpool s;
    std::string why;
    ASSERT_TRUE(s.createTemporary(&why)) << why;
    ASSERT_TRUE(s.append("abc", 3));
    // Failing ends the spool without completing it: complete() stays false, yet the three bytes
    // stored earlier can still be read below.
    s.fail("connection reset");
    EXPECT_TRUE(s.failed());
    EXPECT_FALSE(s.complete());
    EXPECT_EQ(s.failure(), "connection reset");
    std::vector<uint8_t> out;
    EXPECT_TRUE(s.read(0, 3, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
}

// --- pluginOutput ----------------------------------------------------------

TEST(PluginOutput, StreamsGoIntoOneFileInWriteOrder)
{
    scratchDir dir;
    // The old content must be gone from the final comparison, so opening the output starts the
    // file afresh.
    const std::string path = dir.write("out.bin", "old content");
    pluginOutput out(path);
    EXPECT_EQ(out.write(1, "x", 1), -1) << "no stream is open";
    ASSERT_TRUE(out.open(1));
    // Opening a second stream must not truncate the file again or start another one; both append
    // to the same output.
    ASSERT_TRUE(out.open(2));
    EXPECT_EQ(out.write(1, "one ", 4), 4);
    EXPECT_EQ(out.write(2, "two ", 4), 4);
    // Stream 3 was never opened. A refused write returns -1 and must leave no bytes in the file.
    EXPECT_EQ(out.write(3, "three", 5), -1);
    EXPECT_TRUE(out.close(1));
    EXPECT_FALSE(out.close(1));
    EXPECT_EQ(out.write(1, "late", 4), -1);
    EXPECT_EQ(out.write(2, "end", 3), 3);
    // Checked while the output object still exists, so the data must not be waiting in a buffer
    // until destruction.
    EXPECT_EQ(readFile(path), "one two end");
    // 4 + 4 + 3 bytes; the refused writes are not counted.
    EXPECT_EQ(out.bytesWritten(), 11u);
}

TEST(PluginOutput, UnwritablePath)
{
    scratchDir dir;
    pluginOutput out(dir.path("no/such/dir/out"));
    // Missing parent folders are not created. The constructor reports nothing, so the failure
    // shows up here, in open().
    EXPECT_FALSE(out.open(1));
    EXPECT_NE(out.error().find("No such file"), std::string::npos) << out.error();
}

// --- mimeSniffer -----------------------------------------------------------

TEST(MimeSniffer, TypesFromContent)
{
    scratchDir dir;
    mimeSniffer sniffer;
    // The PNG signature and the header fields of a 1x1 image, with no pixel data: enough to
    // recognise the type, not to decode a picture.
    const char pngBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0";
    // The length is given explicitly because the bytes contain zeros; without it the string would
    // end after the 8-byte signature. The -1 drops the literal's own terminator.
    const std::string png(pngBytes, sizeof pngBytes - 1);
    const std::string text = "Just some words.\nAnd another line.\n";
    EXPECT_EQ(sniffer.ofFile(dir.write("a.txt", text)), "text/plain");
    EXPECT_EQ(sniffer.ofBytes(text.data(), text.size()), "text/plain");
    EXPECT_EQ(sniffer.ofBytes(png.data(), png.size()), "image/png");
    // Empty content has no type to detect, so a file and a buffer must both give the fallback.
    EXPECT_EQ(sniffer.ofFile(dir.write("empty", "")), mimeSniffer::kFallback);
    EXPECT_EQ(sniffer.ofBytes("", 0), mimeSniffer::kFallback);
}

// --- pngImage --------------------------------------------------------------

TEST(PngImage, SavedPixelsReadBack)
{
    scratchDir dir;
    // Unequal sides, so that swapping width and height or rows and columns cannot go unnoticed.
    pngImage picture(7, 5);
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 7; ++x)
            picture.setPixel(x, y, (x * 36) << 16 | (y * 50) << 8 | 0x5a);
    std::string why;
    ASSERT_TRUE(picture.save(dir.path("p.png"), &why)) << why;
    pngImage back;
    ASSERT_TRUE(back.load(dir.path("p.png"), &why)) << why;
    // The sizes must match before the loop runs, as it reads the loaded image with the original's
    // coordinates.
    ASSERT_EQ(back.width(), 7u);
    ASSERT_EQ(back.height(), 5u);
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 7; ++x)
            EXPECT_EQ(back.pixel(x, y), picture.pixel(x, y)) << x << "," << y;
    // The 100x100 area reaches far beyond the 7x5 image, so the count must stay within the
    // picture.
    EXPECT_EQ(back.countColour(0, 0, 100, 100, 0x00005a), 1u) << "only (0,0) is that colour";
}

TEST(PngImage, Failures)
{
    scratchDir dir;
    pngImage picture;
    std::string why;
    EXPECT_FALSE(picture.load(dir.write("not.png", "plain text"), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(pngImage(2, 2).save(dir.path("no/dir/x.png"), &why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    // A default-constructed image has no pixels, and saving it is refused even though the path is
    // writable.
    EXPECT_FALSE(pngImage().save(dir.path("empty.png"), &why));
}

} // namespace
