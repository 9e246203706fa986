// The viewer's trace as an observer of a real connection: the viewer's
// requests and the replies its calls get, the host requests that pass the
// strict checks and the answers they get, in the order they happen; not
// what the checks refuse nor replies no call waits for.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelvo/browserconnection.h"
#include "kelvo/messagetracer.h"
#include "testing/bytevectors.h"
#include "testing/scriptedhost.h"

using namespace kelvo;

namespace {

// The lines written to a memory stream so far.
class traceCapture {
public:
    traceCapture() : mFile(open_memstream(&mBuffer, &mSize)) {}
    ~traceCapture()
    {
        fclose(mFile);
        free(mBuffer);
    }
    FILE* file() { return mFile; }
    std::vector<std::string> lines()
    {
        fflush(mFile);
        std::vector<std::string> out;
        std::istringstream in(std::string(mBuffer, mSize));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    char* mBuffer = nullptr;
    size_t mSize = 0;
    FILE* mFile;
};

TEST(ViewerTrace, ShowsWhatTheViewerAndTheHostSayToEachOtherInOrder)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    b.setStrictChecks(true);
    b.setUserAgent("agent/1");
    traceCapture capture;
    messageTracer tracer;
    tracer.setOutput(capture.file());
    b.addObserver(&tracer);

    // Served while the round trip waits: a request that passes, one for an
    // instance the browser does not have, a reply nobody waits for, then
    // the round trip's own reply.
    host.send(msgNpnUserAgent, 0, bytes({1, 0}));
    host.send(msgNpnGetUrl, 1, bytes({9, 0, 0, 0, 0, 0}) + text("u"));
    host.reply(33, bytes({0, 0}));
    host.reply(0, bytes({7, 0, 0, 0}));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);

    const std::vector<std::string> expected = {
        "viewer->host msgNppWriteReady id=0 instance=65535 stream=65535 (round trip)",
        "host->viewer msgNpnUserAgent id=0 instance=1",
        "viewer->host msgReturnValue id=0 re msgNpnUserAgent text=\"agent/1\"",
        "host->viewer msgReturnValue id=0 re msgNppWriteReady ready=7",
    };
    EXPECT_EQ(capture.lines(), expected);
    // The refused request was answered all the same, untraced.
    EXPECT_EQ(b.refusedRequests(), 1);
    hostRequest m;
    int answers = 0;
    while (host.next(&m))
        answers += m.type == msgReturnValue;
    EXPECT_EQ(answers, 2);

    // Once removed, it sees nothing more.
    b.removeObserver(&tracer);
    host.reply(1, bytes({0, 0, 0, 0}));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(capture.lines().size(), expected.size());
}

} // namespace
