// What a child of ours (the host, the probe) gets from the process that
// starts it, whatever that process blocks, ignores or leaves open: no
// signal blocked, every signal at its default action but SIGPIPE as the
// launch asks, none of the starter's descriptors but those it hands over.
// Each case runs with SIGPIPE ignored in this process and at its default,
// the two ways a child is started (posix_spawn, and vfork where posix_spawn
// cannot make SIGPIPE ignored). A program that cannot be run ends with
// status 127 as it always did.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/probeprocess.h"
#include "kelvo/pluginhost.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

const int kExitMs = 20000;

// This process as an embedder may have it: SIGPIPE ignored or at its
// default, SIGHUP and SIGINT ignored, SIGUSR1 and SIGTERM blocked, SIGUSR2
// caught. All is put back when the object goes.
class embedderSignals {
public:
    explicit embedderSignals(bool pipeIgnored)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction dflt = {};
        dflt.sa_handler = SIG_DFL;
        struct sigaction caught = {};
        caught.sa_handler = [](int) {};
        sigaction(SIGPIPE, pipeIgnored ? &ignore : &dflt, &mPipe);
        sigaction(SIGHUP, &ignore, &mHup);
        sigaction(SIGINT, &ignore, &mInt);
        sigaction(SIGUSR2, &caught, &mUsr2);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGTERM);
        sigprocmask(SIG_BLOCK, &blocked, &mMask);
    }
    ~embedderSignals()
    {
        sigprocmask(SIG_SETMASK, &mMask, nullptr);
        sigaction(SIGPIPE, &mPipe, nullptr);
        sigaction(SIGHUP, &mHup, nullptr);
        sigaction(SIGINT, &mInt, nullptr);
        sigaction(SIGUSR2, &mUsr2, nullptr);
    }
    embedderSignals(const embedderSignals&) = delete;
    embedderSignals& operator=(const embedderSignals&) = delete;

private:
    struct sigaction mPipe, mHup, mInt, mUsr2;
    sigset_t mMask;
};

// A signal mask line of /proc/PID/status ("SigIgn:\t0000000000001000") as
// the set of its signals that a program can set: the C library keeps the
// two between 31 and SIGRTMIN for itself (its sigaction refuses them, and
// it sets them as it needs them), and posix_spawn leaves them ignored.
std::set<int> signalsIn(const std::string& status, const std::string& field)
{
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        const uint64_t mask = strtoull(line.c_str() + field.size() + 1, nullptr, 16);
        std::set<int> out;
        for (int sig = 1; sig <= 64; ++sig) {
            const bool settable = sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX);
            if (settable && (mask & (uint64_t(1) << (sig - 1))))
                out.insert(sig);
        }
        return out;
    }
    ADD_FAILURE() << "no " << field << " in " << status;
    return {};
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What each descriptor of process `pid` is open on.
std::vector<std::string> descriptorTargets(pid_t pid)
{
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            out.push_back(std::string(e->d_name) + " -> " + std::string(target, size_t(n)));
    }
    closedir(d);
    return out;
}

// Two descriptors of this process on a file of the test, without
// close-on-exec: one below the numbers the connection gets and one far
// above them.
class strayDescriptors {
public:
    explicit strayDescriptors(const std::string& path)
        : mPath(path), mLow(open(path.c_str(), O_RDWR | O_CREAT, 0600)),
          mHigh(mLow >= 0 ? fcntl(mLow, F_DUPFD, 400) : -1)
    {
    }
    ~strayDescriptors()
    {
        if (mLow >= 0)
            close(mLow);
        if (mHigh >= 0)
            close(mHigh);
    }
    strayDescriptors(const strayDescriptors&) = delete;
    strayDescriptors& operator=(const strayDescriptors&) = delete;
    bool made() const { return mLow >= 0 && mHigh >= 0; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    int mLow;
    int mHigh;
};

struct launchCase {
    const char* name;
    bool pipeIgnoredHere;
    bool ignoreSigpipe;
};

const launchCase kLaunchCases[] = {
    {"SIGPIPE ignored here, ignored in the host", true, true},
    {"SIGPIPE default here, ignored in the host", false, true},
    {"SIGPIPE ignored here, default in the host", true, false},
    {"SIGPIPE default here, default in the host", false, false},
};

// The running host: nothing blocked, nothing ignored but SIGPIPE when the
// launch says so, and none of the stray descriptors; its connection is at
// the numbers it was given.
TEST(ChildLaunch, TheHostGetsDefaultSignalsAndOnlyItsConnection)
{
    for (const launchCase& c : kLaunchCases) {
        for (const bool pipes : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipes ? ", pipes" : ", socket pair"));
            hostSession s(pipes ? hostLaunch::transport::pipes : hostLaunch::transport::socketPair);
            const strayDescriptors stray(s.path("stray"));
            ASSERT_TRUE(stray.made());
            s.launch().ignoreSigpipe = c.ignoreSigpipe;
            {
                const embedderSignals here(c.pipeIgnoredHere);
                ASSERT_TRUE(s.start()) << s.failure();
            }
            ASSERT_EQ(s.connection().roundTrip(), callStatus::ok);
            const pid_t pid = s.process().pid();
            ASSERT_GT(pid, 0);

            const std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
            EXPECT_EQ(signalsIn(status, "SigBlk"), std::set<int>());
            EXPECT_EQ(signalsIn(status, "SigIgn"), c.ignoreSigpipe ? std::set<int>{SIGPIPE} : std::set<int>());

            const std::vector<std::string> targets = descriptorTargets(pid);
            std::set<int> numbers;
            for (const std::string& t : targets) {
                EXPECT_EQ(t.find(stray.path()), std::string::npos) << "inherited: " << t;
                numbers.insert(atoi(t.c_str()));
            }
            EXPECT_TRUE(numbers.count(s.process().childReadFd()));
            EXPECT_TRUE(numbers.count(s.process().childWriteFd()));
            ASSERT_TRUE(s.connection().quit());
            expectExit(s, 0);
        }
    }
}

// A host program that is not there, or not executable: started, it has
// ended with status 127, and the client library says it could not be run.
TEST(ChildLaunch, AHostProgramThatCannotBeRunEndsWith127)
{
    scratchDirectory scratch("childlaunch");
    ASSERT_TRUE(scratch.made());
    const std::string notExecutable = scratch.path("host");
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
    for (const launchCase& c : kLaunchCases) {
        for (const std::string& program : {std::string("/nonexistent/kelvomotifwrapper"), notExecutable}) {
            SCOPED_TRACE(std::string(c.name) + ", " + program);
            const embedderSignals here(c.pipeIgnoredHere);
            {
                hostSession s;
                s.launch().hostPath = program;
                s.launch().ignoreSigpipe = c.ignoreSigpipe;
                ASSERT_TRUE(s.start(false)) << s.failure();
                EXPECT_TRUE(s.process().launched());
                EXPECT_FALSE(s.connection().readHandshake(kExitMs));
                expectExit(s, 127);
            }
            pluginHost host;
            host.launch().hostPath = program;
            host.launch().pluginPath = KELVO_RECORDING_PLUGIN;
            host.launch().ignoreSigpipe = c.ignoreSigpipe;
            std::string why;
            EXPECT_FALSE(host.start(&why));
            EXPECT_TRUE(host.started()) << why;
            EXPECT_EQ(host.endReport().exit.brief(), "exit:127") << why;
        }
    }
}

// The probe runs in a process group of its own, with nothing blocked,
// only SIGPIPE ignored, and none of the stray descriptors; one that cannot
// be run ends with 127 and says nothing.
TEST(ChildLaunch, TheProbeGetsItsOwnGroupDefaultSignalsAndOnlyItsStreams)
{
    scratchDirectory scratch("childlaunch");
    ASSERT_TRUE(scratch.made());
    const strayDescriptors stray(scratch.path("stray"));
    ASSERT_TRUE(stray.made());
    for (const bool pipeIgnored : {true, false}) {
        SCOPED_TRACE(pipeIgnored ? "SIGPIPE ignored here" : "SIGPIPE default here");
        const embedderSignals here(pipeIgnored);

        const probeProcess::result status =
            probeProcess::run({"/bin/cat", "/proc/self/status"}, kExitMs, 1 << 20);
        ASSERT_TRUE(status.started) << status.startError;
        EXPECT_EQ(status.exit.brief(), "exit:0") << status.errors;
        EXPECT_EQ(signalsIn(status.output, "SigBlk"), std::set<int>());
        EXPECT_EQ(signalsIn(status.output, "SigIgn"), std::set<int>{SIGPIPE});
        std::istringstream lines(status.output);
        std::string line, pid, group;
        while (std::getline(lines, line)) {
            if (line.compare(0, 4, "Pid:") == 0)
                pid = line.substr(line.find_first_not_of(" \t", 4));
            if (line.compare(0, 7, "NSpgid:") == 0)
                group = line.substr(line.find_first_not_of(" \t", 7));
        }
        EXPECT_FALSE(pid.empty()) << status.output;
        EXPECT_EQ(group, pid) << "not the leader of its own group";

        const probeProcess::result fds =
            probeProcess::run({"/bin/ls", "-l", "/proc/self/fd/"}, kExitMs, 1 << 20);
        ASSERT_TRUE(fds.started) << fds.startError;
        EXPECT_EQ(fds.exit.brief(), "exit:0") << fds.errors;
        EXPECT_NE(fds.output.find("0 -> /dev/null"), std::string::npos) << fds.output;
        EXPECT_EQ(fds.output.find(stray.path()), std::string::npos) << fds.output;

        const probeProcess::result missing =
            probeProcess::run({"/nonexistent/kelvopluginprobe"}, kExitMs, 1000);
        ASSERT_TRUE(missing.started) << missing.startError;
        EXPECT_EQ(missing.exit.brief(), "exit:127");
        EXPECT_EQ(missing.output, "");
    }
}

} // namespace
