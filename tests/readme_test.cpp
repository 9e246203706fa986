// The README's commands run as written. Each fenced block of README.md has a
// comment before it that says what it is: "run" (run in a scratch folder
// laid out as a checkout, build-demo/ and build/ being this build tree),
// "run, compare" (and its output, the lines without "$ ", is what the
// commands print, numbers and this machine's folders aside), "list" (test
// commands: each ctest and test program must find at least one test),
// "text: pluginviewer --help" (that program's help as it is), "text: ..."
// (messages, not commands) or "skip: why" (needs root, the network, a
// person or files of the reader's own).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

struct readmeBlock {
    int line = 0;     // of the opening fence
    std::string mark; // what the comment before it says; empty: none
    std::vector<std::string> lines;
};

std::vector<readmeBlock> readmeBlocks(const std::string& text)
{
    std::vector<readmeBlock> blocks;
    std::istringstream in(text);
    std::string line, previous;
    bool inside = false;
    int number = 0;
    const std::regex mark("^<!-- readme: (.*) -->$");
    while (std::getline(in, line)) {
        ++number;
        if (line.compare(0, 3, "```") == 0) {
            if (!inside) {
                readmeBlock b;
                b.line = number;
                std::smatch m;
                if (std::regex_match(previous, m, mark))
                    b.mark = m[1];
                blocks.push_back(b);
            }
            inside = !inside;
        } else if (inside) {
            blocks.back().lines.push_back(line);
        }
        previous = line;
    }
    return blocks;
}

// Output and exit status of a shell command.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int r = pclose(p);
    *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// What may differ between the README and a run: numbers (process ids,
// window ids, times) become 0.
std::string masked(const std::string& s)
{
    return std::regex_replace(std::regex_replace(s, std::regex("0x[0-9a-f]+"), "0x0"), std::regex("[0-9]+"),
                              "0");
}

class Readme : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        const std::string readme = readFile(KELVO_SOURCE_DIR "/README.md");
        ASSERT_FALSE(readme.empty());
        mBlocks = readmeBlocks(readme);
        ASSERT_GT(mBlocks.size(), 10u);
        // A checkout's layout, with this tree as both build folders.
        for (const char* name : {"build-demo", "build"})
            ASSERT_EQ(symlink(KELVO_BINARY_DIR, mScratch.path(name).c_str()), 0);
        ASSERT_EQ(symlink(KELVO_SOURCE_DIR "/samples", mScratch.path("samples").c_str()), 0);
        ASSERT_EQ(mkdir(mScratch.path("home").c_str(), 0755), 0);
    }
    // The command run in the scratch folder, with a home and a cache of its
    // own, no plugin folders but the build tree's, and the programs of the
    // build tree on the PATH as an installation has them. A command that does
    // not end (a window left open) fails after two minutes instead of holding
    // the whole suite.
    std::string inScratch(const std::string& command, const std::string& display) const
    {
        return "cd '" + mScratch.path("") + "' && HOME='" + mScratch.path("home") + "' XDG_CACHE_HOME='" +
               mScratch.path("cache") + "' MOZ_PLUGIN_PATH= DISPLAY='" + display +
               "' PATH='" KELVO_BINARY_DIR "/viewer:" KELVO_BINARY_DIR "/tools/replay:'\"$PATH\" "
               "ASAN_OPTIONS=detect_leaks=0 timeout -k 5 120 bash -e -o pipefail -c '" +
               replaceAll(command, "'", "'\\''") + "'";
    }
    // The scratch folder and the build tree as the README writes them.
    std::string asInReadme(const std::string& out) const
    {
        std::string s = replaceAll(out, KELVO_BINARY_DIR, "/home/me/kelvo/build-demo");
        s = replaceAll(s, mScratch.path("").substr(0, mScratch.path("").size() - 1), "/home/me/kelvo");
        return replaceAll(s, KELVO_SOURCE_DIR, "/home/me/kelvo");
    }

    scratchDirectory mScratch{"readme"};
    std::vector<readmeBlock> mBlocks;
};

TEST_F(Readme, EveryBlockSaysWhetherItRuns)
{
    const std::regex known("^(run|run, compare|list|text: .+|skip: .+)$");
    for (const readmeBlock& b : mBlocks)
        EXPECT_TRUE(std::regex_match(b.mark, known))
            << "README.md:" << b.line
            << ": no <!-- readme: run|run, compare|list|text: ...|skip: why --> before the block";
}

TEST_F(Readme, CommandsRunAsWritten)
{
    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    int ran = 0;
    for (const readmeBlock& b : mBlocks) {
        if (b.mark != "run" && b.mark != "run, compare")
            continue;
        SCOPED_TRACE("README.md:" + std::to_string(b.line));
        // "$ " lines and their continuations are commands, the rest output;
        // a block without "$ " is all commands.
        bool transcript = false;
        for (const std::string& l : b.lines)
            transcript = transcript || l.compare(0, 2, "$ ") == 0;
        std::string script, expected;
        bool continued = false;
        for (const std::string& l : b.lines) {
            if (!transcript || continued || l.compare(0, 2, "$ ") == 0) {
                script += (transcript && !continued ? l.substr(2) : l) + "\n";
                continued = !l.empty() && l.back() == '\\';
            } else {
                expected += l + "\n";
            }
        }
        int status = 0;
        const std::string out = run(inScratch(script, x.name()), &status);
        ++ran;
        EXPECT_EQ(status, 0) << script << out;
        if (b.mark == "run, compare") {
            EXPECT_EQ(masked(asInReadme(out)), masked(expected)) << script << "printed:\n" << asInReadme(out);
        }
    }
    EXPECT_GT(ran, 0);
}

TEST_F(Readme, TestCommandsFindTests)
{
    int checked = 0;
    for (const readmeBlock& b : mBlocks) {
        if (b.mark != "list")
            continue;
        for (std::string l : b.lines) {
            SCOPED_TRACE("README.md:" + std::to_string(b.line) + ": " + l);
            l = l.substr(0, l.find(" #"));
            int status = 0;
            if (l.compare(0, 6, "ctest ") == 0) {
                const std::string out = run(inScratch(l + " -N", ""), &status);
                ++checked;
                EXPECT_EQ(status, 0) << out;
                std::smatch m;
                ASSERT_TRUE(std::regex_search(out, m, std::regex("Total Tests: ([0-9]+)"))) << out;
                EXPECT_GT(std::stoi(m[1]), 0) << "finds no test:\n" << out;
            } else if (l.compare(0, 8, "./build/") == 0) {
                const std::string out = run(inScratch(l + " --gtest_list_tests", ""), &status);
                ++checked;
                EXPECT_EQ(status, 0) << out;
                EXPECT_TRUE(std::regex_search(out, std::regex("\n  [A-Za-z]"))) << "lists no test:\n" << out;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(Readme, HelpShownIsTheProgramsHelp)
{
    int checked = 0;
    for (const readmeBlock& b : mBlocks) {
        if (b.mark != "text: pluginviewer --help")
            continue;
        std::string shown;
        for (const std::string& l : b.lines)
            shown += l + "\n";
        int status = 0;
        EXPECT_EQ(run(inScratch("pluginviewer --help", ""), &status), shown) << "README.md:" << b.line;
        ++checked;
    }
    EXPECT_EQ(checked, 1);
}

// The reader is told how long the example to read first is.
TEST_F(Readme, EmbeddingExampleIsAsLongAsItSays)
{
    const std::string readme = readFile(KELVO_SOURCE_DIR "/README.md");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("first: ([0-9]+) lines that embed")))
        << "no length said";
    const std::string example = readFile(KELVO_SOURCE_DIR "/examples/embed/embed.cpp");
    ASSERT_FALSE(example.empty());
    size_t lines = 0;
    for (char c : example)
        lines += c == '\n';
    EXPECT_EQ(std::to_string(lines), m[1].str()) << "examples/embed/embed.cpp has " << lines << " lines";
}

} // namespace
