// Start-up and end of the host process, seen from the browser: command line,
// handshake, loading the library, the ways it quits and the watchdog.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/hostsessiontest.h"
#include "wire/framing.h"

using namespace kelvo;

namespace {

// The sentence first, as it always was, then the synopsis.
const char kUsage[] = "kelvomotifwrapper is a helper application for running netscape plugins in the kelvo web "
                      "browser.  It is started automatically by kelvo when needed.\n"
                      "usage: kelvomotifwrapper READ-FD WRITE-FD PLUGIN.so [toolkit options]\n";

const int kExitMs = 20000;

std::string handshakeText()
{
    return std::string(kHandshake, sizeof kHandshake);
}

// Too few arguments, counted before and after the toolkit took its options,
// print the same text; nothing is loaded.
TEST(HostCommandLine, TooFewArgumentsPrintTheUsageAndEndWithStatus1)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"none", {}},
        {"two", {"3", "4"}},
        {"the toolkit's option where the library should be", {"3", "4", "-xrm", "x: y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        s.launch().replaceArguments = true;
        s.launch().arguments = c.arguments;
        s.launch().captureStdout = true;
        ASSERT_TRUE(s.start(false)) << s.failure();
        expectExit(s, 1);
        EXPECT_EQ(s.process().capturedOutput(), kUsage);
        EXPECT_TRUE(s.log().records().empty()) << "the library was loaded";
    }
}

// The two descriptor arguments are decimal numbers as strtol reads them, and
// nothing may follow the number.
TEST(HostCommandLine, DescriptorArguments)
{
    struct {
        const char* name;
        int readFd, writeFd;
        const char* readArg;
        const char* writeArg;
        bool accepted;
    } cases[] = {
        {"plain numbers", 5, 6, "5", "6", true},
        {"an empty argument is descriptor 0", 0, 6, "", "6", true},
        {"leading blank and a sign", 5, 6, " 5", "+6", true},
        {"trailing letter", 5, 6, "5x", "6", false},
        {"trailing blank on the write descriptor", 5, 6, "5", "6 ", false},
        {"hexadecimal prefix", 5, 6, "0x5", "6", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        s.launch().replaceArguments = true;
        s.launch().arguments = {c.readArg, c.writeArg, KELVO_RECORDING_PLUGIN};
        s.launch().childReadFd = c.readFd;
        s.launch().childWriteFd = c.writeFd;
        s.launch().captureStdout = true;
        ASSERT_TRUE(s.start(false)) << s.failure();
        browserConnection& b = s.connection();
        if (c.accepted) {
            EXPECT_TRUE(b.readHandshake(kExitMs));
            ASSERT_EQ(b.roundTrip(), callStatus::ok);
            EXPECT_EQ(s.log().count("NP_Initialize"), 1u);
            EXPECT_TRUE(b.quit());
            expectExit(s, 0);
        } else {
            expectExit(s, 1);
            EXPECT_FALSE(b.readHandshake(kExitMs));
            EXPECT_EQ(b.handshakeBytes(), "") << "handshake written before the arguments were checked";
            EXPECT_TRUE(s.log().records().empty());
        }
        EXPECT_EQ(s.process().capturedOutput(), "");
    }
}

// Toolkit options after the library path are the toolkit's; the path must
// still be the library's.
TEST(HostCommandLine, ToolkitOptionsAfterTheLibraryPath)
{
    const char* display = getenv("DISPLAY");
    ASSERT_TRUE(display) << "tests need an X display";
    const std::vector<std::vector<std::string>> cases = {
        {"-xrm", "x: y"},
        {"-display", display},
        {"-name", "kelvo", "-xrm", "*background: red"},
        {"-synchronous"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[0] + (options.size() > 1 ? " " + options[1] : ""));
        hostSession s;
        s.launch().toolkitArgs = options;
        ASSERT_TRUE(s.start()) << s.failure();
        uint16_t result = 1;
        ASSERT_EQ(s.connection().nppNew(instanceRequest(1), &result), callStatus::ok);
        EXPECT_EQ(result, 0);
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NP_Initialize"), 1u);
        EXPECT_EQ(log.count("NPP_New"), 1u);
        EXPECT_TRUE(s.connection().quit());
        expectExit(s, 0);
    }
}

// The plugin's NP_Initialize waits at a FIFO until the test lets it go: the
// handshake must arrive while the library is still held there.
TEST(HostHandshake, ComesExactlyAndBeforeTheLibraryIsInitialised)
{
    hostSession s;
    const std::string gate = s.path("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    s.launch().environment.push_back("KELVO_RECORD_INIT_GATE=" + gate);
    ASSERT_TRUE(s.start(false)) << s.failure();
    browserConnection& b = s.connection();
    EXPECT_TRUE(b.readHandshake(kExitMs));
    EXPECT_EQ(b.handshakeBytes(), handshakeText());
    EXPECT_EQ(s.log().count("NP_Initialize"), 0u);

    // Open the FIFO once the plugin reads it, and let it go on.
    int fd = -1;
    int error = ENXIO;
    eventually(
        [&] {
            fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
            return fd >= 0 || error != ENXIO;
        },
        kExitMs);
    ASSERT_EQ(error, fd < 0 ? ENXIO : 0);
    ASSERT_GE(fd, 0) << "the plugin never waited at the gate";
    ASSERT_EQ(write(fd, "g", 1), 1);
    close(fd);

    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    const auto init = s.log().first("NP_Initialize");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->num("slots"), 21) << init->line;
    EXPECT_EQ(init->num("version"), 11) << init->line;
}

// Every way the library can fail to load: the handshake is already out, then
// the host ends with status 1 and without shutting the library down.
TEST(HostHandshake, LibraryThatCannotBeLoadedEndsWithStatus1)
{
    struct {
        const char* name;
        std::string path;
        const char* environment;
        bool initialised;
    } cases[] = {
        {"no such file", "/nonexistent/libnothing.so", nullptr, false},
        {"not a plugin library", "libm.so.6", nullptr, false},
        {"NP_Initialize fails", KELVO_RECORDING_PLUGIN, "KELVO_RECORD_INIT=error:1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        s.launch().pluginPath = c.path;
        if (c.environment)
            s.launch().environment.push_back(c.environment);
        s.launch().captureStdout = true;
        ASSERT_TRUE(s.start(false)) << s.failure();
        browserConnection& b = s.connection();
        EXPECT_TRUE(b.readHandshake(kExitMs));
        EXPECT_EQ(b.handshakeBytes(), handshakeText());
        expectExit(s, 1);
        EXPECT_EQ(b.serveUntil([] { return false; }), callStatus::closed);
        EXPECT_TRUE(b.seen().empty());
        EXPECT_EQ(s.process().capturedOutput(), "");
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NP_Initialize"), c.initialised ? 1u : 0u);
        EXPECT_EQ(log.count("NP_Shutdown"), 0u);
    }
}

// A quit request and end of file on the read descriptor both destroy every
// instance, newest first, shut the library down and end with status 0.
TEST(HostEnding, QuitAndEndOfFileCloseTheLibrary)
{
    struct {
        const char* name;
        bool quit;
    } cases[] = {{"msgQuit", true}, {"end of file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        uint16_t result = 1;
        ASSERT_EQ(b.nppNew(instanceRequest(10), &result), callStatus::ok);
        ASSERT_EQ(b.nppNew(instanceRequest(11), &result), callStatus::ok);
        if (c.quit)
            ASSERT_TRUE(b.quit());
        else
            b.closeWriteSide();
        expectExit(s, 0);
        EXPECT_EQ(b.serveUntil([] { return false; }), callStatus::closed);
        EXPECT_TRUE(b.strayReplies().empty()) << "a quit request was answered";

        recordingLog& log = s.log();
        std::vector<std::string> tail = log.eventNames();
        ASSERT_GE(tail.size(), 3u);
        tail.erase(tail.begin(), tail.end() - 3);
        EXPECT_EQ(tail, (std::vector<std::string>{"NPP_Destroy", "NPP_Destroy", "NP_Shutdown"}));
        const auto destroyed = log.events("NPP_Destroy");
        ASSERT_EQ(destroyed.size(), 2u);
        EXPECT_EQ(destroyed[0].num("inst"), 2) << "the newest instance goes first";
        EXPECT_EQ(destroyed[1].num("inst"), 1);
    }
}

// A program the plugin starts inherits no descriptor but the standard ones
// and, at most, the two of the browser connection: neither the host's own
// nor one this process left open without close-on-exec.
class HostDescriptors : public hostSessionTest {};

TEST_F(HostDescriptors, OnlyTheConnectionReachesAProgramThePluginStarts)
{
    const int stray = open("/dev/null", O_RDONLY); // deliberately inheritable
    ASSERT_GE(stray, 0);
    const std::string listing = s.path("descriptors");
    ASSERT_TRUE(startHost());
    uint16_t result = 1;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(1, {{"on_new", "spawn:" + listing}}), &result),
              callStatus::ok);
    close(stray);
    const auto spawn = s.log().first("spawn");
    ASSERT_TRUE(spawn);
    ASSERT_EQ(spawn->num("result"), 0) << spawn->line;

    const std::set<int> allowed = {0, 1, 2, s.process().childReadFd(), s.process().childWriteFd()};
    std::ifstream in(listing);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        const int fd = atoi(line.c_str());
        EXPECT_TRUE(allowed.count(fd)) << "inherited: " << line;
        EXPECT_NE(fd, stray) << line;
    }
    EXPECT_GE(lines, 3) << "the standard descriptors are missing from the listing";
}

// The host is started through an intermediate process that then exits: the
// host is orphaned and must notice at its next parent check,
// destroying its instance and shutting the library down.
class HostWatchdog : public hostSessionTest {};

// The watchdog looks every half second here (its toolkit resource; a
// minute by default): the host must be gone long before a minute.
TEST_F(HostWatchdog, QuitsWhenItsParentHasGone)
{
    s.launch().throughIntermediate = true;
    s.launch().toolkitArgs = {"-xrm", "*watchdogPeriod: 500"};
    ASSERT_TRUE(startHost());
    uint16_t result = 1;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(3), &result), callStatus::ok);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(s.process().endIntermediate());
    expectExit(s, 0, 30000);
    recordingLog& log = s.log();
    EXPECT_EQ(log.count("NPP_Destroy"), 1u);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().event, "NP_Shutdown");
}

} // namespace
