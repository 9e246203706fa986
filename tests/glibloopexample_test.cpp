// examples/glibloop built against this build tree installed into a scratch
// prefix (a CMake project of its own with find_package and GLib), and run
// with the recording plugin made to take two seconds in NPP_New: its GLib
// loop must go on ticking while the request is out, and the reply must
// come to its handler.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

int shell(const std::string& command, const std::string& log)
{
    const int r = system((command + " >'" + log + "' 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(GlibLoopExample, TheLoopTicksWhileASlowNppNewIsOutAndItsReplyComes)
{
    scratchDirectory scratch("glibloopexample");
    ASSERT_TRUE(scratch.made());
    const std::string dir = scratch.path(), prefix = dir + "/prefix", tree = dir + "/build";
    ASSERT_EQ(shell("cmake --install '" KELVO_BINARY_DIR "' --prefix '" + prefix + "'", dir + "/install.log"),
              0)
        << readFile(dir + "/install.log");
    const std::string configure =
        "cmake -S '" KELVO_SOURCE_DIR "/examples/glibloop' -B '" + tree + "' -DCMAKE_PREFIX_PATH='" + prefix +
        "' -DCMAKE_CXX_COMPILER=" KELVO_CXX_COMPILER " -DCMAKE_CXX_FLAGS='" KELVO_EXAMPLE_FLAGS "'";
    ASSERT_EQ(shell(configure + " && cmake --build '" + tree + "'", dir + "/build.log"), 0)
        << readFile(dir + "/build.log");

    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    // The program ends by itself once the instance is destroyed; timeout(1)
    // is only the test's deadline.
    const std::string out = dir + "/run.log";
    const int status = shell("DISPLAY=" + x.name() + " timeout 60 '" + tree +
                                 "/glibloop' --tick-ms 50 --param on_new=hang:2 '" KELVO_RECORDING_PLUGIN "'",
                             out);
    const std::string text = readFile(out);
    ASSERT_EQ(status, 0) << text;

    // The events in their order: the request, ticks, the reply, the destroy.
    int request = -1, reply = -1, destroyed = -1, ticksBetween = 0;
    const std::vector<std::string> lines = linesOf(text);
    for (int i = 0; i < int(lines.size()); ++i) {
        const std::string& l = lines[i];
        if (l == "request nppNew")
            request = i;
        else if (l.compare(0, 13, "reply nppNew:") == 0)
            reply = i;
        else if (l.compare(0, 10, "destroyed:") == 0)
            destroyed = i;
        else if (l.compare(0, 5, "tick ") == 0 && request >= 0 && reply < 0)
            ++ticksBetween;
    }
    ASSERT_GE(request, 0) << text;
    ASSERT_GT(reply, request) << text;
    EXPECT_GT(destroyed, reply) << text;
    EXPECT_EQ(lines[reply].substr(0, 29), "reply nppNew: ok result 0, ti") << text;
    EXPECT_EQ(lines[destroyed], "destroyed: ok") << text;
    // Two seconds at 50 ms a tick; a loaded machine may run the timer late,
    // but a loop that the request blocked would show none.
    EXPECT_GE(ticksBetween, 5) << text;
    EXPECT_NE(lines[reply].find("ticks " + std::to_string(ticksBetween)), std::string::npos) << text;
}

} // namespace
