// probeProcess: a helper program run to its end with a time limit and a cap
// on its output, killed with everything it started. The programs are shell
// one-liners, real child processes.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "clientbase/monotonicclock.h"
#include "discovery/probeprocess.h"
#include "testing/eventually.h"

using namespace kelvo;

namespace {

// Gone, or a zombie that is no one's business here.
bool processGone(pid_t pid)
{
    return eventually(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string field, name, state;
            return !(stat >> field >> name >> state) || state == "Z";
        },
        20000);
}

probeProcess::result shell(const std::string& script, int timeoutMs, size_t limit = 1 << 20,
                           const std::vector<std::string>& env = {})
{
    return probeProcess::run({"/bin/sh", "-c", script}, timeoutMs, limit, env);
}

TEST(ProbeProcess, EndsOutputsAndLimits)
{
    const struct {
        const char* name;
        std::string script;
        int timeoutMs;
        size_t limit;
        std::vector<std::string> env;
        bool timedOut;
        bool overflowed;
        std::string exit; // hostExit::brief()
        std::string output;
        std::string errors;
    } cases[] = {
        {"both streams and a status",
         "echo out; echo err >&2; exit 4",
         10000,
         1 << 20,
         {},
         false,
         false,
         "exit:4",
         "out\n",
         "err\n"},
        {"a signal", "kill -SEGV $$", 10000, 1 << 20, {}, false, false, "signal:SIGSEGV", "", ""},
        {"standard input is empty", "cat; echo done", 10000, 1 << 20, {}, false, false, "exit:0", "done\n", ""},
        {"environment on top of ours",
         "echo \"$PROBE_X\"",
         10000,
         1 << 20,
         {"PROBE_X=given"},
         false,
         false,
         "exit:0",
         "given\n",
         ""},
        {"time limit",
         "echo started; sleep 60",
         300,
         1 << 20,
         {},
         true,
         false,
         "signal:SIGKILL",
         "started\n",
         ""},
        {"too much output",
         "while :; do echo 0123456789; done",
         10000,
         1000,
         {},
         false,
         true,
         "signal:SIGKILL",
         std::string(),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long start = nowMs();
        const probeProcess::result r = shell(c.script, c.timeoutMs, c.limit, c.env);
        ASSERT_TRUE(r.started) << r.startError;
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.overflowed, c.overflowed);
        EXPECT_EQ(r.exit.brief(), c.exit);
        if (c.overflowed) {
            EXPECT_EQ(r.output.size(), c.limit);
            EXPECT_EQ(r.output.substr(0, 11), "0123456789\n");
        } else {
            EXPECT_EQ(r.output, c.output);
        }
        EXPECT_EQ(r.errors, c.errors);
        if (!c.timedOut) {
            EXPECT_LT(nowMs() - start, 5000) << "waited for the time limit";
        }
    }
}

// A helper that the program started and left behind, holding the output
// pipe: the program's end is seen at once, and the helper is killed.
TEST(ProbeProcess, WhatTheProgramLeftBehindIsKilled)
{
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the program ends" : "the program hangs");
        const long long start = nowMs();
        const probeProcess::result r =
            shell(ends ? "sleep 60 & echo $!; exit 0" : "sleep 60 & echo $!; sleep 60", ends ? 20000 : 400);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.timedOut, !ends);
        if (ends) {
            EXPECT_EQ(r.exit.brief(), "exit:0");
            EXPECT_LT(nowMs() - start, 5000);
        }
        const pid_t helper = static_cast<pid_t>(atol(r.output.c_str()));
        ASSERT_GT(helper, 1) << r.output;
        EXPECT_TRUE(processGone(helper)) << "helper " << helper << " still runs";
    }
}

TEST(ProbeProcess, AProgramThatCannotBeRunEndsWith127)
{
    const probeProcess::result r = probeProcess::run({"/nonexistent/program"}, 5000, 1000);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit.brief(), "exit:127");
    EXPECT_EQ(probeProcess::run({}, 5000, 1000).started, false);
}

} // namespace
