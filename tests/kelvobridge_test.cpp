// kelvo-bridge as a user runs it: what it puts into a plugin folder, what it
// refuses and what it warns about, and the renewal of the records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

// The status stays -1 when the pipe cannot be made or the tool does not exit normally, for example
// when a signal ends it. It thus differs from any real exit code.
struct result {
    int status = -1;
    std::string out;
};

// The tool with `args`, HOME and `env` set, its output and errors together.
result bridgeTool(const std::vector<std::string>& args, const std::string& home,
                  const std::vector<std::string>& env = {})
{
    int p[2];
    result r;
    if (pipe(p) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // Both streams go into the one pipe, so warnings and errors show up in `out` along with
        // the normal output.
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        // Variables of the test run, such as MOZ_PLUGIN_PATH, would otherwise reach the tool and
        // change its warnings.
        clearenv();
        setenv("HOME", home.c_str(), 1);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(KELVO_BRIDGE_TOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves the forked copy without running the test
        // program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // The parent's write end has to go before reading; while it is open, read would never report
    // the end of the output.
    close(p[1]);
    char chunk[4096];
    // The output is drained before waitpid, since a tool that fills the pipe would block and never
    // exit.
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        r.out.append(chunk, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A file that cannot be opened yields an empty string, so the comparisons in the tests fail rather
// than crash.
std::string contents(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test runs the tool with the scratch directory as HOME, so the default plugin folder lies
// inside it. The bridge's name comes from the plugin's: libkelvosampleplugin.so becomes
// libkelvobridge-kelvosampleplugin.so.
class kelvoBridgeTool : public ::testing::Test {
protected:
    std::string folder() const { return mHome.path(".mozilla/plugins"); }
    std::string bridge() const { return folder() + "/libkelvobridge-kelvosampleplugin.so"; }
    scratchDirectory mHome{"kelvo-bridge-tool"};
};

TEST_F(kelvoBridgeTool, InstallPutsTheBridgeAndItsRecordIntoTheDefaultFolder)
{
    const result r = bridgeTool({"install", KELVO_NATIVE_SAMPLE_PLUGIN}, mHome.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, bridge() + "\n");
    EXPECT_EQ(access(bridge().c_str(), R_OK), 0);
    const std::string record = contents(bridge() + ".kelvo");
    // Position 0 is required because the header must be the record's first line; the plugin line
    // may stand anywhere.
    EXPECT_EQ(record.find("kelvo-bridge-record 1\n"), 0u) << record;
    EXPECT_NE(record.find(std::string("plugin ") + KELVO_NATIVE_SAMPLE_PLUGIN + "\n"), std::string::npos)
        << record;
    const result listed = bridgeTool({"list"}, mHome.path());
    EXPECT_EQ(listed.out, bridge() + " -> " + KELVO_NATIVE_SAMPLE_PLUGIN + "\n");
}

TEST_F(kelvoBridgeTool, RefusesWhatIsNoUsablePlugin)
{
    std::ofstream(mHome.path("notes.so")) << "not a library\n";
    // A successful install comes first, so that a bridge exists for the case that tries to bridge
    // a bridge, and the final list has one known entry to compare with.
    ASSERT_EQ(bridgeTool({"install", KELVO_NATIVE_SAMPLE_PLUGIN}, mHome.path()).status, 0);
    struct refusal {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 2 stands for a well-formed command whose file is refused, status 1 for a wrong
    // command line, which prints the usage.
    const refusal cases[] = {
        {{"install", mHome.path("missing.so")}, 2, "no such file"},
        {{"install", mHome.path("notes.so")}, 2, "notes.so"},
        {{"install", bridge()}, 2, "a bridge itself"},
        {{"remove", "libnothing.so"}, 2, "no bridge for it"},
        {{"install"}, 1, "usage: kelvo-bridge"},
        {{"frobnicate"}, 1, "usage: kelvo-bridge"},
        {{"list", "--bogus"}, 1, "usage: kelvo-bridge"},
    };
    for (const refusal& c : cases) {
        const result r = bridgeTool(c.args, mHome.path());
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // Nothing was added by the refusals.
    EXPECT_EQ(bridgeTool({"list"}, mHome.path()).out, bridge() + " -> " + KELVO_NATIVE_SAMPLE_PLUGIN + "\n");
}

TEST_F(kelvoBridgeTool, WarnsWhenThePluginLiesWhereTheBrowserLooks)
{
    // Cuts the path before its last slash, so /a/b/lib.so would give /a/b.
    const std::string pluginFolder =
        std::string(KELVO_NATIVE_SAMPLE_PLUGIN).substr(0, std::string(KELVO_NATIVE_SAMPLE_PLUGIN).rfind('/'));
    const result quiet = bridgeTool({"install", KELVO_NATIVE_SAMPLE_PLUGIN}, mHome.path());
    EXPECT_EQ(quiet.out.find("warning"), std::string::npos) << quiet.out;
    for (const std::string variable : {"MOZ_PLUGIN_PATH", "QTWEBKIT_PLUGIN_PATH"}) {
        // The folder is the second entry of the colon-separated path, so looking at the first
        // alone would miss it. The warning does not stop the install: the status is still 0.
        const result r = bridgeTool({"install", KELVO_NATIVE_SAMPLE_PLUGIN}, mHome.path(),
                                    {variable + "=/nowhere:" + pluginFolder});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(
            r.out.find("warning: " + std::string(KELVO_NATIVE_SAMPLE_PLUGIN) + " lies in " + pluginFolder),
            std::string::npos)
            << variable << ": " << r.out;
    }
}

TEST_F(kelvoBridgeTool, UpdateRenewsTheBridgeAndItsHostAndRemoveTakesBoth)
{
    ASSERT_EQ(bridgeTool({"install", KELVO_NATIVE_SAMPLE_PLUGIN}, mHome.path()).status, 0);
    const std::string record = contents(bridge() + ".kelvo");
    // A record of an older installation, and a bridge library cut short.
    std::string old = record;
    // Replaces the text from "host " up to the line's end and keeps the newline, so the other
    // lines of the record stay as they were.
    old.replace(old.find("host "), old.find('\n', old.find("host ")) - old.find("host "),
                "host /old/kelvomotifwrapper");
    std::ofstream(bridge() + ".kelvo") << old;
    std::ofstream(bridge()) << "cut";
    const result r = bridgeTool({"update"}, mHome.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, bridge() + "\n");
    // The record must equal the one from the fresh install, which shows that the old host line was
    // replaced.
    EXPECT_EQ(contents(bridge() + ".kelvo"), record);
    // The damaged file held 3 bytes, so a size above 1000 shows that the library was copied anew.
    EXPECT_GT(contents(bridge()).size(), 1000u);
    // The plugin is named by its file name alone here, not by the full path that install was
    // given.
    const result removed = bridgeTool({"remove", "libkelvosampleplugin.so"}, mHome.path());
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_NE(access(bridge().c_str(), F_OK), 0);
    EXPECT_NE(access((bridge() + ".kelvo").c_str(), F_OK), 0);
    EXPECT_EQ(bridgeTool({"list"}, mHome.path()).out, "");
}

} // namespace
