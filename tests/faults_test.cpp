// The connection breaks under the host: the browser goes away in the middle
// of a header, in the middle of a payload, and while the host waits for a
// reply inside a plugin call; the host's own writes fail; the X server goes
// away. Each ends the process within a deadline, the way its cause says.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/hostsessiontest.h"
#include "testing/privatexserver.h"
#include "testing/transporttest.h"
#include "wire/framing.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const int kExitMs = 20000;
const int kTimeoutMs = 15000;

// The ending through the host's one quit path: status 0, every instance
// destroyed and the library shut down last.
void expectOrderlyEnd(hostSession& s, size_t instances)
{
    hostExit e;
    ASSERT_TRUE(s.process().waitForExit(kExitMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
    recordingLog& log = s.log();
    EXPECT_EQ(log.count("NPP_Destroy"), instances);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().event, "NP_Shutdown");
}

bool writeAll(int fd, const byteVector& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A chunk header for a one-chunk message of `payload` bytes, type 47.
byteVector header(uint16_t id, uint16_t payload)
{
    chunkHeader chunk;
    chunk.id = id;
    chunk.length = static_cast<uint16_t>(payload + 2);
    chunk.type = msgNppWriteReady;
    byteVector h(kFrameHeaderBytes);
    writeChunkHeader(h.data(), chunk);
    return h;
}

class BrowserGoes : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(BrowserGoes);

TEST_P(BrowserGoes, EndOfFileEndsTheHostWherever)
{
    struct {
        const char* name;
        // Writes what the browser sends before it goes.
        std::function<void(hostSession&)> before;
        size_t instances;
    } cases[] = {
        {"in the middle of a header",
         [](hostSession& s) {
             const byteVector h = header(3, 4);
             ASSERT_TRUE(writeAll(s.connection().toHostFd(), byteVector(h.begin(), h.begin() + 7)));
         },
         1},
        {"in the middle of a payload",
         [](hostSession& s) {
             byteVector m = header(3, 10);
             m.insert(m.end(), {1, 0, 2});
             ASSERT_TRUE(writeAll(s.connection().toHostFd(), m));
         },
         1},
        {"while the host waits for a reply inside NPP_New",
         [](hostSession& s) {
             browserConnection& b = s.connection();
             b.handlers().intercept = [](const hostRequest&, byteVector*) {
                 return interceptAction::sendNothing;
             };
             nppNewRequest r;
             r.instanceId = 8;
             r.parameters = {{"on_new", "geturl:http%3A//example.test/"}};
             ASSERT_EQ(b.send(buildNppNew(r)), 0);
             ASSERT_EQ(b.serveUntilRequest(msgNpnGetUrl), callStatus::ok);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s(transport());
        ASSERT_TRUE(s.start()) << s.failure();
        s.connection().setTimeout(kTimeoutMs);
        ASSERT_TRUE(createInstance(s.connection(), 1));
        c.before(s);
        s.connection().closeWriteSide();
        expectOrderlyEnd(s, c.instances);
    }
}

// The browser stops reading: the host's reply to the next request cannot be
// written. With SIGPIPE ignored the write fails with EPIPE and the host ends
// through its quit path; with SIGPIPE at its default the signal ends it.
TEST_P(BrowserGoes, ReplyThatCannotBeWritten)
{
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        hostSession s(transport());
        s.launch().ignoreSigpipe = ignored;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(kTimeoutMs);
        ASSERT_TRUE(createInstance(b, 1));
        stopReadingFromHost(b);
        ASSERT_EQ(b.send(buildNppWriteReady(1, 1)), 0);
        if (ignored) {
            expectOrderlyEnd(s, 1);
        } else {
            hostExit e;
            ASSERT_TRUE(s.process().waitForExit(kExitMs, &e)) << "the host is still running";
            EXPECT_TRUE(!e.exited && e.signal == SIGPIPE) << e.describe();
            EXPECT_EQ(s.log().count("NP_Shutdown"), 0u) << "the signal let the host shut down";
        }
    }
}

// A plugin that forks a helper and writes to it from NPP_Destroy after the
// helper has exited. Started as browsers start their children, the host
// ignores SIGPIPE: the plugin's write fails with EPIPE, the destroy is
// answered and the host goes on to quit normally.
class PluginsHelperGoes : public hostSessionTest {};

TEST_F(PluginsHelperGoes, WriteToItInDestroySparesTheHost)
{
    ASSERT_TRUE(s.launch().ignoreSigpipe) << "hosts must start with SIGPIPE ignored by default";
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    ASSERT_TRUE(createInstance(b, 1, {{"on_destroy", "writegonehelper"}}));
    ASSERT_TRUE(createInstance(b, 2));
    byteVector saved;
    ASSERT_EQ(b.nppDestroy(1, &saved), callStatus::ok);
    const std::vector<logRecord> writes = s.log().events("helper_write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].num("result"), -1);
    EXPECT_EQ(writes[0].text("errno"), "EPIPE");
    // The other instance of the library is still served.
    int32_t ready = 0;
    EXPECT_EQ(b.nppWriteReady(2, 7, &ready), callStatus::ok);
    ASSERT_TRUE(b.quit());
    expectOrderlyEnd(s, 2);
}

// --- the X server goes away ----------------------------------------------------

// No handler for a lost display is installed, so the X library's own one
// ends the process (with status 1) as soon as the host's loop notices.
class XServerGoes : public hostSessionTest {};

TEST_F(XServerGoes, TheHostEndsWithTheXLibrarysStatus)
{
    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    s.launch().toolkitArgs = {"-display", x.name()};
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    ASSERT_TRUE(createInstance(b, 1));
    nppSetWindowRequest w;
    w.instanceId = 1;
    w.window = 0x0badf00d; // unknown to the server: the error is ignored
    w.width = 50;
    w.height = 50;
    NPError error = 1;
    ASSERT_EQ(b.nppSetWindow(w, &error), callStatus::ok);
    ASSERT_EQ(s.log().count("NPP_SetWindow"), 1u);

    x.stop();
    hostExit e;
    ASSERT_TRUE(s.process().waitForExit(kExitMs, &e)) << "the host outlived its X server";
    EXPECT_TRUE(e.exited && e.code == 1) << e.describe();
}

} // namespace
