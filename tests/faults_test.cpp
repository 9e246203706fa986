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

#include "support/hostsession.h"
#include "support/transporttest.h"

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

bool createInstance(browserConnection& b, uint16_t id, std::vector<embedParameter> parameters = {})
{
    nppNewRequest r;
    r.instanceId = id;
    r.parameters = std::move(parameters);
    uint16_t result = 1;
    return b.nppNew(r, &result) == callStatus::ok && result == 0;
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
    byteVector h = {'K', 'E', 'L', 'V'};
    h.push_back(static_cast<uint8_t>(id));
    h.push_back(static_cast<uint8_t>(id >> 8));
    h.insert(h.end(), {0, 0, 0, 0});
    const uint16_t length = static_cast<uint16_t>(payload + 2);
    h.push_back(static_cast<uint8_t>(length));
    h.push_back(static_cast<uint8_t>(length >> 8));
    h.push_back(msgNppWriteReady);
    h.push_back(0);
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

// --- the X server goes away ----------------------------------------------------

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An X server of this test's own on a display nobody uses.
class privateXServer {
public:
    ~privateXServer() { stop(); }

    bool start()
    {
        for (int n = 150; n < 250; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (exists(socket) || exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            const std::string display = ":" + std::to_string(n);
            mPid = fork();
            if (mPid < 0)
                return false;
            if (mPid == 0) {
                const int devnull = open("/dev/null", O_RDWR);
                dup2(devnull, 1);
                dup2(devnull, 2);
                execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0",
                       "320x240x24", static_cast<char*>(nullptr));
                _exit(127);
            }
            // Up when its socket is there; gone early when another server
            // took the display first.
            const long long deadline = nowMs() + 10000;
            while (nowMs() < deadline) {
                if (exists(socket)) {
                    mDisplay = display;
                    return true;
                }
                int status = 0;
                if (waitpid(mPid, &status, WNOHANG) == mPid) {
                    mPid = -1;
                    break;
                }
                usleep(20000);
            }
            stop();
        }
        return false;
    }

    void stop()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
        mPid = -1;
    }

    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

// No handler for a lost display is installed, so the X library's own one
// ends the process (with status 1) as soon as the host's loop notices.
TEST(XServerGoes, TheHostEndsWithTheXLibrarysStatus)
{
    privateXServer x;
    ASSERT_TRUE(x.start()) << "no X server could be started";
    hostSession s;
    s.launch().toolkitArgs = {"-display", x.display()};
    ASSERT_TRUE(s.start()) << s.failure();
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
