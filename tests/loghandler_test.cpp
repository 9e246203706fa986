// The library's log goes to the embedder's handler, with a level, and
// nowhere else: a stray reply, a host request the strict checks refuse, a
// hang and the end after a quit each give one line; without a handler the
// library writes nothing on the process's standard streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo/browserconnection.h"
#include "testing/bytevectors.h"
#include "testing/filecontents.h"
#include "testing/scratchdirectory.h"
#include "testing/scriptedhost.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

struct logLine {
    logLevel level;
    std::string text;
};

struct logCase {
    const char* name;
    std::function<void(scriptedHost&)> happen;
    logLevel level;
    const char* says;
};

const std::vector<logCase>& logCases()
{
    static const std::vector<logCase> cases = {
        {"stray reply",
         [](scriptedHost& h) {
             h.reply(9, bytes({1, 0, 0, 0}));
             h.browser().servePending();
         },
         logLevel::warning, "reply came for request 9"},
        {"refused request",
         [](scriptedHost& h) {
             h.browser().setStrictChecks(true);
             h.send(msgNpnGetUrl, 100, bytes({7, 0, 0, 0, 0, 0}) + text("u")); // no instance 7
             h.browser().servePending();
         },
         logLevel::warning, "refused host request"},
        {"hang",
         [](scriptedHost& h) {
             h.browser().setTimeout(200);
             int32_t ready = 0;
             h.browser().nppWriteReady(1, 1, &ready);
         },
         logLevel::error, "the host hung"},
        {"end after a quit",
         [](scriptedHost& h) {
             h.browser().quit();
             h.closeAll();
             h.browser().servePending();
         },
         logLevel::info, "quit had been asked"},
    };
    return cases;
}

TEST(LogHandler, EachEventGivesOneLineWithItsLevel)
{
    for (const logCase& c : logCases()) {
        SCOPED_TRACE(c.name);
        scriptedHost host;
        std::vector<logLine> lines;
        host.browser().setLogHandler([&](logLevel level, const std::string& text) {
            lines.push_back({level, text});
        });
        c.happen(host);
        std::string all;
        for (const logLine& l : lines)
            all += std::string(logLevelName(l.level)) + ": " + l.text + "\n";
        ASSERT_EQ(lines.size(), 1u) << all;
        EXPECT_EQ(lines[0].level, c.level) << logLevelName(lines[0].level) << ": " << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.says), std::string::npos) << lines[0].text;
        EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
    }
}

// Without a handler the same events leave the standard streams as they were.
TEST(LogHandler, WithoutAHandlerNothingIsWritten)
{
    scratchDirectory dir;
    const std::string path = dir.path("streams");
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(1), savedErr = dup(2);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    dup2(file, 2);
    close(file);
    for (const logCase& c : logCases()) {
        scriptedHost host;
        c.happen(host);
    }
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    EXPECT_EQ(readFile(path), "");
}

} // namespace
