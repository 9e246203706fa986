// pluginviewer end to end, under the X server of $DISPLAY: the real viewer
// executable runs the real host with the sample plugin or the recording
// plugin; the test reads the screenshots it writes, the recording plugin's
// log, and what it prints. HTTP requests go to a small server that the test
// forks on 127.0.0.1.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/elfidentity.h"
#include "kelvo/loadverdict.h"
#include "kelvo/messagerecorder.h"
#include "npapi/npapi.h"
#include "testing/bytevectors.h"
#include "testing/eventually.h"
#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"
#include "viewer/pngimage.h"

using namespace kelvo;

namespace {

// Generous: sanitizer builds on a loaded machine are slow. Nothing here
// measures time; these only keep a broken viewer from hanging the suite.
const int kRunMs = 60000;
// The hang deadline of the runs that meet a plugin that hangs: short, so
// that a hang costs the suite little, yet far longer than the probe or a
// reply of a working plugin takes on a loaded machine under the sanitizers.
const int kHangSeconds = 5;
// The same number as text, for the --hang-timeout option and for the messages that quote it, so
// that the deadline given and the deadline expected cannot drift apart.
const std::string kHang = std::to_string(kHangSeconds);

// Reproducible bytes of every value.
std::string noise(size_t n, uint32_t seed)
{
    const byteVector bytes = pattern(n, seed);
    // Copied by range and not as a C string, because the bytes can include zeros and the text must
    // keep its full length.
    return std::string(bytes.begin(), bytes.end());
}

// Splits at newlines. A final newline adds no empty element and an empty text gives an empty list,
// so lines(r.err).size() == 1 means exactly one line was said, whether or not it ends with a
// newline.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

// Percent-escapes a field of the recording plugin's action lists.
std::string field(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // A colon separates the fields of an action, a semicolon the actions, and a percent sign
        // starts an escape, so these three cannot stand for themselves. "Loading: 42%" becomes
        // "Loading%3A 42%25".
        if (c == ':' || c == ';' || c == '%') {
            // Room for the percent sign, two hex digits and the terminator. The cast to unsigned
            // char below keeps a negative char from printing as more than two digits.
            char buffer[4];
            snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

// How a process ended. status counts only when exited is true and signal only when it is false;
// out and err are filled in only once the process has finished.
struct runResult {
    bool finished = false;
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
    std::string describe() const
    {
        // Checked first, because in an unfinished result the other fields still hold their
        // defaults and would read as "signal 0".
        if (!finished)
            return "still running";
        return exited ? "exit status " + std::to_string(status) : "signal " + std::to_string(signal);
    }
};

// One run of the viewer (or of another program), its output in files of
// the scratch directory.
class viewerProcess {
public:
    viewerProcess(std::string outPath, std::string errPath, std::string program = KELVO_VIEWER_PATH)
        : mProgram(std::move(program)), mOut(std::move(outPath)), mErr(std::move(errPath))
    {
    }
    // Kills and reaps a process that nobody has waited for successfully, so a test that stops at a
    // failed assertion leaves nothing running. After a successful wait() mPid is -1 and there is
    // nothing to do.
    ~viewerProcess()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }

    // Runs in `directory`.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stdinPath, const std::string& directory)
    {
        std::vector<std::string> argv = {mProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        // execv wants pointers to writable strings. They are taken only once argv is complete,
        // since a vector that grows moves its strings and would leave the pointers dangling.
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(&a[0]);
        pointers.push_back(nullptr);
        mPid = fork();
        if (mPid < 0)
            return false;
        if (mPid == 0) {
            // All three files are opened before the chdir, so relative names would be looked up
            // from the test's own directory. Without an input path the program reads /dev/null and
            // sees end of file at once, instead of sharing the test's standard input.
            const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
            const int out = open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Leaves with 126 when the set-up fails and with 127 below when the program cannot be
            // executed, both apart from the statuses the tests expect. _exit keeps the forked copy
            // of the test from running exit handlers or flushing buffers it shares with the
            // parent.
            if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // putenv keeps the pointer it is given, so each entry is a copy that lives until
            // execv. Entries are applied in order: a later one replaces an earlier one, or an
            // inherited variable, of the same name.
            for (const std::string& e : env)
                putenv(strdup(e.c_str()));
            // execv does not search PATH, so the program has to be given as a path. That path is
            // looked up after the change of directory.
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        return true;
    }

    // Polls until the process ends or the time is up. waitpid gives 0 while the process runs, its
    // id once it has ended and -1 on an error; the last two stop the polling, but only the id
    // counts as an end. After a timeout mPid is kept, so the destructor still kills the process.
    bool wait(int timeoutMs, runResult* result)
    {
        int status = 0;
        pid_t r = 0;
        if (!eventually([&] { return (r = waitpid(mPid, &status, WNOHANG)) != 0; }, timeoutMs) || r != mPid) {
            result->finished = false;
            return false;
        }
        // The process is reaped and its id may be given to another one, so the destructor must not
        // signal it. It also leaves the object ready for another start().
        mPid = -1;
        result->finished = true;
        result->exited = WIFEXITED(status);
        result->status = result->exited ? WEXITSTATUS(status) : -1;
        result->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // Read only after the end, when both files are complete. output() and errors() below read
        // them while the process runs and can see a line half written, which is why the tests poll
        // them.
        result->out = readFile(mOut);
        result->err = readFile(mErr);
        return true;
    }

    std::string output() const { return readFile(mOut); }
    std::string errors() const { return readFile(mErr); }
    pid_t pid() const { return mPid; }

private:
    std::string mProgram;
    std::string mOut;
    std::string mErr;
    pid_t mPid = -1;
};

// A tiny HTTP/1.0 server in a child process (a process group: one child
// per connection). Every path answers as registered; POST to /echo answers
// with the request's body; a silent route reads the request and never
// answers.
class httpServer {
public:
    // The order of the fields is part of the interface: tests fill in a response as {200, type,
    // body}. silent comes last, so such a list leaves it false.
    struct response {
        int status = 200;
        std::string type = "application/octet-stream";
        std::string body;
        bool silent = false;
    };

    // The negative id addresses the whole process group, so the children that serve connections go
    // too, among them those that sleep in a silent route. Only the server process itself is this
    // process's child to be waited for.
    ~httpServer()
    {
        if (mPid > 0) {
            kill(-mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mListen >= 0)
            close(mListen);
    }

    // Has to be called before start(): the server works on the copy of the routes that the fork
    // gives it and does not see later additions.
    void add(const std::string& path, const response& r) { mRoutes[path] = r; }

    bool start()
    {
        // Close-on-exec, because the viewer is forked from this process while the socket is open
        // and must not inherit the listening end.
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is left 0, so the kernel chooses a free one and getsockname
        // tells which. Listening starts before the fork, so a client can connect as soon as
        // start() returns; it waits in the queue until the child accepts.
        socklen_t len = sizeof a;
        if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(mListen, 16) != 0 || getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        mPort = ntohs(a.sin_port);
        mPid = fork();
        if (mPid < 0)
            return false;
        if (mPid == 0) {
            // The group is set here and by the parent below, because either may run first after
            // the fork. With both calls the group exists by the time the parent can want to kill
            // it.
            setpgid(0, 0);
            signal(SIGCHLD, SIG_IGN); // no zombies of finished connections
            for (;;) {
                const int c = accept(mListen, nullptr, nullptr);
                if (c < 0)
                    continue;
                // One process per connection, so a silent route blocks only its own client while
                // the others are still served.
                if (fork() == 0) {
                    serve(c);
                    _exit(0);
                }
                // The server's copy of the descriptor has to go. Otherwise the connection would
                // stay open after the child has answered and left, and the server would in time
                // run out of descriptors.
                close(c);
            }
        }
        setpgid(mPid, mPid);
        return true;
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }

    // A port on which nothing listens.
    static int closedPort()
    {
        // Lets the kernel pick a free port by binding to port 0, notes its number and gives it
        // back without ever listening on it, so that a connection to it is refused.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }

private:
    // Answers one request on one connection: the headers up to the empty line, then as much body
    // as Content-Length announces, then the reply. The connection closes when the calling process
    // exits.
    void serve(int c)
    {
        std::string request;
        char buffer[65536];
        size_t headerEnd = std::string::npos;
        // The headers may arrive in several pieces, so the end mark is searched in everything read
        // so far. A client that closes before sending it gets no answer.
        while (headerEnd == std::string::npos) {
            const ssize_t n = read(c, buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
            headerEnd = request.find("\r\n\r\n");
        }
        size_t length = 0;
        // Looks for this exact spelling; 16 is its length, colon and space included. It must lie
        // before the end of the headers, so that the same words in a posted body are not taken for
        // the header. Without it the body counts as empty.
        const size_t cl = request.find("Content-Length: ");
        if (cl != std::string::npos && cl < headerEnd)
            length = strtoul(request.c_str() + cl + 16, nullptr, 10);
        // The 4 is the empty line that ends the headers. Part or all of the body may have come
        // with them, in which case less, or nothing, is left to read.
        while (request.size() < headerEnd + 4 + length) {
            const ssize_t n = read(c, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string line = request.substr(0, request.find("\r\n"));
        const size_t s1 = line.find(' ');
        // The request line is method, path and version with single spaces between. For "GET
        // /dir/data.bin HTTP/1.0" the spaces are at 3 and 17, so the path is the 13 characters
        // from position 4.
        const size_t s2 = line.find(' ', s1 + 1);
        const std::string method = line.substr(0, s1);
        const std::string path = line.substr(s1 + 1, s2 - s1 - 1);
        response r;
        if (method == "POST" && path == "/echo") {
            r.type = "text/plain";
            r.body = request.substr(headerEnd + 4);
        } else if (mRoutes.count(path)) {
            r = mRoutes[path];
            // Nothing changes the flag, so the child sleeps here, again after any signal it
            // survives, until the destructor kills the group. The client keeps an open connection
            // that brings no byte.
            while (r.silent)
                pause();
        } else {
            r.status = 404;
            r.type = "text/html";
            r.body = "<h1>not here</h1>";
        }
        std::string answer = "HTTP/1.0 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Error") +
                             "\r\nContent-Type: " + r.type +
                             "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
        // write may take only part of a large body, so the loop goes on from where it stopped. A
        // client that has gone ends it.
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = write(c, answer.data() + sent, answer.size() - sent);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    int mListen = -1;
    int mPort = 0;
    pid_t mPid = -1;
    std::map<std::string, response> mRoutes;
};

// Gives each test a scratch directory that holds the viewer's output, the plugin's log, the
// screenshot and the plugin cache, and one viewer at a time. A test either calls run() or
// record(), which wait for the end, or start() first, then acts on the window, and finish() last.
// A test that makes several runs has to remove what the earlier ones left if it would mislead the
// next.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running at all.
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "the viewer tests need an X display (DISPLAY)";
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        mLog.setPath(path("record.log"));
    }
    // Stops a viewer that a failed assertion left running, while its scratch directory is still
    // there.
    void TearDown() override { mProcess.reset(); }

    std::string path(const std::string& name) const { return mDir + "/" + name; }
    // Returns the path, so a file can be made in the middle of an argument list.
    std::string file(const std::string& name, const std::string& content)
    {
        writeFile(path(name), content);
        return path(name);
    }

    std::vector<std::string> recordingEnv() const { return {"KELVO_RECORD_LOG=" + mLog.path()}; }
    // For plugins that crash: in a sanitizer build the host is to die of
    // its signal, as in a normal build, not to report it and exit.
    std::vector<std::string> crashingEnv() const
    {
        // Keeps the options the suite was started with and appends one more. It comes last, so it
        // wins over an earlier setting of the same option; with the variable unset the value just
        // starts with the separator, which does no harm.
        const char* asan = getenv("ASAN_OPTIONS");
        return {"KELVO_RECORD_LOG=" + mLog.path(),
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0"};
    }

    void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& stdinPath = "")
    {
        // Nothing of an earlier run is read as this one's.
        unlink(path("stdout").c_str());
        unlink(path("stderr").c_str());
        // Replacing the old object also kills its viewer if that is still running, so two viewers
        // never write to the same output files.
        mProcess.reset(new viewerProcess(path("stdout"), path("stderr")));
        // What the viewer learns about plugins stays with this test.
        std::vector<std::string> all = {"XDG_CACHE_HOME=" + path("cache")};
        // The test's own entries come after the default, so a test can put another cache directory
        // or display in place of what is there.
        all.insert(all.end(), env.begin(), env.end());
        ASSERT_TRUE(mProcess->start(args, all, stdinPath, mDir));
    }
    runResult finish(int timeoutMs = kRunMs)
    {
        // A viewer that does not end is a failure but does not stop the test here: the result says
        // finished = false, which is why some callers assert on it.
        runResult r;
        EXPECT_TRUE(mProcess->wait(timeoutMs, &r)) << "the viewer did not end";
        return r;
    }
    runResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& stdinPath = "")
    {
        start(args, env, stdinPath);
        return finish();
    }
    // The recording plugin, headless: screenshot after everything settled.
    runResult record(std::vector<std::string> args, const std::string& stdinPath = "")
    {
        // The options go before the test's own arguments, because those end with the plugin and
        // its document. A screenshot run ends by itself, so no window has to be closed.
        std::vector<std::string> all = {"--screenshot", path("shot.png"), "--after", "0"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, recordingEnv(), stdinPath);
    }
    recordingLog& log()
    {
        // Reads the file again on each call, since the plugin writes it from another process. This
        // is what lets a test poll it. Do not keep references into the records across another
        // call.
        mLog.reload();
        return mLog;
    }
    pngImage screenshot()
    {
        // A picture that cannot be loaded is reported and returned as it is, so the checks that
        // follow may fail as well; the first message is the one to read.
        pngImage picture;
        std::string why;
        EXPECT_TRUE(picture.load(path("shot.png"), &why)) << why;
        return picture;
    }

    // Every NPP_Write of one stream, checked against `content`: each write
    // offers the bytes at its offset, the next one starts where the plugin's
    // consumption ended, and together they cover the whole content. Only
    // log records from `fromRecord` on count.
    void expectDelivered(long long stream, const std::string& content, long long mostPerWrite,
                         long long consumedPerWrite = -1, size_t fromRecord = 0)
    {
        // Where the next write has to start: the number of bytes the plugin has taken so far.
        long long offset = 0;
        size_t writes = 0;
        const std::vector<logRecord>& all = log().records();
        for (size_t i = fromRecord; i < all.size(); ++i) {
            const logRecord& w = all[i];
            // Writes of several streams can alternate in the log, so all but the wanted stream's
            // are passed over.
            if (w.event != "NPP_Write" || w.num("stream") != stream)
                continue;
            ++writes;
            const long long len = w.num("len");
            // Each write is checked to start in the right place, to be non-empty, to respect the
            // limit and to stay within the content. These are fatal because the hash below is
            // taken over the same range of `content`.
            ASSERT_EQ(w.num("offset"), offset) << w.line;
            ASSERT_GT(len, 0) << w.line;
            ASSERT_LE(len, mostPerWrite) << w.line;
            ASSERT_LE(offset + len, static_cast<long long>(content.size())) << w.line;
            // The log holds a hash of the bytes and not the bytes, so the same hash is made from
            // the part of the content that ought to have been offered.
            EXPECT_EQ(static_cast<uint32_t>(w.num("fnv")),
                      recordingLog::fnv1a(content.data() + offset, static_cast<size_t>(len)))
                << "bytes differ in " << w.line;
            // A plugin may take less than it is offered, and the rest is offered again. With 50000
            // bytes, offers of up to 16384 and 5000 taken each time, the writes start at 0, 5000,
            // 10000 and so on; the tenth, at 45000, offers the last 5000 and is taken whole.
            offset += consumedPerWrite > 0 && consumedPerWrite < len ? consumedPerWrite : len;
        }
        // Catches a stream that stops early, and one without a single write, which the loop alone
        // would let pass.
        EXPECT_EQ(offset, static_cast<long long>(content.size())) << writes << " writes";
    }

    std::optional<logRecord> streamOf(const std::string& url)
    {
        for (const logRecord& r : log().events("NPP_NewStream")) {
            if (r.text("url") == url)
                return r;
        }
        return std::nullopt;
    }
    std::optional<logRecord> notifyOf(const std::string& url)
    {
        for (const logRecord& r : log().events("NPP_URLNotify")) {
            if (r.text("url") == url)
                return r;
        }
        return std::nullopt;
    }

    // Declared first and so destroyed last, after the process that still works in the directory.
    scratchDirectory mScratch{"viewertest"};
    std::string mDir;
    recordingLog mLog;
    std::unique_ptr<viewerProcess> mProcess;
};

// What a window manager sends when the user closes the window.
void closeWindowOn(const std::string& displayName, Window window)
{
    // A connection of its own, as the window belongs to another program. An empty name means the
    // display of $DISPLAY.
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    ASSERT_NE(display, nullptr);
    XEvent close = {};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    // With an empty event mask and no propagation the event goes to the client that created the
    // window, whatever events it has selected. That is how a window manager delivers this message.
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
    XCloseDisplay(display);
}

void closeWindow(Window window)
{
    closeWindowOn("", window);
}

// The plugin area is the top of the screenshot, the status line below it.
const unsigned kWidth = 320;
const unsigned kHeight = 200;
// --size is the size of the plugin area alone. The window and the screenshot are taller by the
// status line, which starts at row kHeight.
const std::string kSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);

// The part of a rectangle, from 0 to 1, that has exactly this colour; a shade next to it does not
// count. That is why the thresholds for areas with text in them are lower than those for plain
// ones.
double share(const pngImage& p, unsigned x, unsigned y, unsigned w, unsigned h, uint32_t rgb)
{
    return double(p.countColour(x, y, w, h, rgb)) / (double(w) * h);
}

unsigned long darkPixels(const pngImage& p, unsigned x, unsigned y, unsigned w, unsigned h)
{
    unsigned long n = 0;
    // The rectangle is cut off at the edges of the picture, so a status line lower than expected
    // is simply counted as far as it goes.
    for (unsigned yy = y; yy < y + h && yy < p.height(); ++yy)
        for (unsigned xx = x; xx < x + w && xx < p.width(); ++xx) {
            const uint32_t c = p.pixel(xx, yy);
            // Dark means that red, green and blue add up to less than 192, an average below 64.
            // 0x3f3f3f gives 189 and counts, 0x404040 gives 192 and does not; neither does pure
            // green with 255. So black text is found on any of the light backgrounds used here.
            n += ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF) < 3 * 64;
        }
    return n;
}

// --- What the plugin draws --------------------------------------------------

TEST_F(Viewer, SamplePluginDrawsTheDocumentInItsBackground)
{
    // Two colours, so a plugin or viewer that ignored the parameter and painted one fixed
    // background could not pass both.
    const struct {
        const char* bgcolor;
        uint32_t rgb;
    } cases[] = {{"#2060c0", 0x2060c0}, {"#c04020", 0xc04020}};
    const std::string document = file("doc.txt", "First line of the document\nsecond line\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bgcolor);
        const runResult r = run({"--screenshot", path("shot.png"), "--after", "300", "--size", kSize, "--param",
                                 std::string("bgcolor=") + c.bgcolor, "--param", "fgcolor=#ffffff",
                                 KELVO_SAMPLE_PLUGIN, document});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const pngImage shot = screenshot();
        ASSERT_EQ(shot.width(), kWidth);
        ASSERT_GT(shot.height(), kHeight) << "no status line below the plugin area";
        // Mostly background, with the text in white on it.
        EXPECT_GT(share(shot, 0, 0, kWidth, kHeight, c.rgb), 0.6);
        EXPECT_GT(shot.countColour(0, 0, kWidth, kHeight, 0xffffff), 200u);
        // At the end of the stream the plugin reports on the status line.
        EXPECT_GT(darkPixels(shot, 0, kHeight, kWidth, shot.height() - kHeight), 50u);
    }
}

// Without a document and without text, nearly every pixel must have the colour asked for, which
// shows that the plugin's window covers the area from edge to edge. The status line has to stay
// blank, since a screenshot run of a silent plugin has nothing to report there.
TEST_F(Viewer, RecordingPluginPaintsTheWholeArea)
{
    for (const char* colour : {"ff0000", "00c000", "3050a0"}) {
        SCOPED_TRACE(colour);
        const runResult r =
            record({"--size", kSize, "--param", std::string("draw=") + colour, KELVO_RECORDING_PLUGIN});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const pngImage shot = screenshot();
        EXPECT_GT(share(shot, 0, 0, kWidth, kHeight, static_cast<uint32_t>(strtoul(colour, nullptr, 16))),
                  0.99);
        // Nothing set a status text.
        EXPECT_EQ(darkPixels(shot, 0, kHeight, kWidth, shot.height() - kHeight), 0u);
    }
}

// The plugin area is painted white, so a dark pixel in it could only come from a status text drawn
// in the wrong place. The text has a colon and a percent sign to show that it reaches the viewer
// whole through the escapes of the action list.
TEST_F(Viewer, StatusTextsAreShownOnTheStatusLine)
{
    const runResult r =
        record({"--size", kSize, "--param", "draw=ffffff", "--param",
                "on_setwindow=status:" + field("Loading: 42%"), "--trace", KELVO_RECORDING_PLUGIN});
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const pngImage shot = screenshot();
    EXPECT_GT(darkPixels(shot, 0, kHeight, kWidth, shot.height() - kHeight), 30u);
    EXPECT_EQ(darkPixels(shot, 0, 0, kWidth, kHeight), 0u) << "the status is not the plugin's to draw";
    EXPECT_NE(r.err.find("msgNpnStatus id=0 instance=1 text=\"Loading: 42%\""), std::string::npos) << r.err;
}

// --- The document's stream --------------------------------------------------

TEST_F(Viewer, DocumentArrivesByteForByte)
{
    const struct {
        const char* name;
        size_t size;
        std::vector<std::string> params;
        // The largest single write that is allowed. It is the plugin's write-ready answer, except
        // in the last case: there the plugin offers to take 1000000 bytes, the host still hands
        // over at most 204800, and 600000 bytes need three writes or more.
        long long mostPerWrite;
        // How much the plugin takes of each write, or -1 when it takes all that is offered.
        long long consumedPerWrite;
    } cases[] = {
        {"small", 1000, {}, 65536, -1},
        {"several MiB in write-ready rounds", 5 * 1024 * 1024 + 17, {"writeready=65536"}, 65536, -1},
        {"plugin takes less than offered", 50000, {"writeready=16384", "write_max=5000"}, 16384, 5000},
        {"write-ready above the host's limit", 600000, {"writeready=1000000"}, 204800, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plugin adds to an existing log, so without this the records of the previous case
        // would be counted again and first() would find the old ones.
        unlink(mLog.path().c_str());
        // The size doubles as the seed, so no two cases have the same content and leftovers of one
        // cannot pass as the next.
        const std::string content = noise(c.size, static_cast<uint32_t>(c.size));
        const std::string doc = file("data.bin", content);
        std::vector<std::string> args = {"--type", "application/x-kelvo-test"};
        for (const std::string& p : c.params) {
            args.push_back("--param");
            args.push_back(p);
        }
        // The plugin and the document close the list, after all options.
        args.push_back(KELVO_RECORDING_PLUGIN);
        args.push_back(doc);
        const runResult r = record(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const auto offered = streamOf("file://" + doc);
        ASSERT_TRUE(offered) << "no stream for the document";
        EXPECT_EQ(offered->text("mime"), "application/x-kelvo-test");
        // The length of a local file is known before it is read, so the plugin is told the full
        // size with the offer. An HTTP document is checked in the same way in RemoteDocument,
        // through the length the server announces.
        EXPECT_EQ(offered->num("end"), static_cast<long long>(c.size));
        EXPECT_EQ(offered->num("seekable"), 1);
        expectDelivered(offered->num("stream"), content, c.mostPerWrite, c.consumedPerWrite);
        const auto ended = log().first("NPP_DestroyStream");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->num("reason"), NPRES_DONE);
        // Every write was preceded by its own write-ready.
        EXPECT_GE(log().count("NPP_WriteReady"), log().count("NPP_Write"));
        const auto created = log().first("NPP_New");
        ASSERT_TRUE(created);
        EXPECT_EQ(created->text("argn0"), "src");
        EXPECT_EQ(created->text("argv0"), "file://" + doc);
        EXPECT_EQ(created->text("mime"), "application/x-kelvo-test");
    }
}

TEST_F(Viewer, StandardInputIsTheDocumentForADash)
{
    const std::string content = "line one\nline two\n" + std::string(100000, 'x');
    const std::string input = file("input.txt", content);
    const runResult r = record({"--param", "writeready=8192", KELVO_RECORDING_PLUGIN, "-"}, input);
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const auto offered = streamOf("file:///dev/stdin");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->num("seekable"), 0);
    EXPECT_EQ(offered->text("mime"), "text/plain") << "the type comes from the content";
    expectDelivered(offered->num("stream"), content, 8192);
}

// Even without a byte the plugin sees a beginning and an end, and the end is a normal one. A
// plugin that waits for the end of its document would otherwise wait forever.
TEST_F(Viewer, EmptyDocumentIsOfferedAndEndedWithoutWrites)
{
    const std::string doc = file("empty.bin", "");
    const runResult r = record({"--type", "application/x-kelvo-test", KELVO_RECORDING_PLUGIN, doc});
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    EXPECT_EQ(log().count("NPP_NewStream"), 1u);
    EXPECT_EQ(log().count("NPP_Write"), 0u);
    ASSERT_TRUE(log().first("NPP_DestroyStream"));
    EXPECT_EQ(log().first("NPP_DestroyStream")->num("reason"), NPRES_DONE);
}

// With NP_ASFILE the plugin gets the bytes and then a file name, with NP_ASFILEONLY the name
// alone. A local document is handed over under its own path, so the name must be equal to `doc`
// and not that of a copy.
TEST_F(Viewer, StreamTypesTheFileModes)
{
    const std::string content = noise(70000, 7);
    const std::string doc = file("doc.bin", content);
    const struct {
        int stype;
        bool writes;
    } cases[] = {{NP_ASFILE, true}, {NP_ASFILEONLY, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stype);
        unlink(mLog.path().c_str());
        const runResult r =
            record({"--param", "newstream_stype=" + std::to_string(c.stype), KELVO_RECORDING_PLUGIN, doc});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const auto asFile = log().first("NPP_StreamAsFile");
        ASSERT_TRUE(asFile) << "no file name handed over";
        EXPECT_EQ(asFile->text("fname"), doc);
        if (c.writes)
            expectDelivered(asFile->num("stream"), content, 65536);
        else
            EXPECT_EQ(log().count("NPP_Write"), 0u);
        // The file name comes before the end of the stream.
        const std::vector<std::string> names = log().eventNames();
        // Both positions are looked up by first occurrence, which is enough because there is only
        // the document's stream. A missing NPP_StreamAsFile has already failed above.
        const auto fileAt = std::find(names.begin(), names.end(), "NPP_StreamAsFile");
        const auto endAt = std::find(names.begin(), names.end(), "NPP_DestroyStream");
        EXPECT_LT(fileAt - names.begin(), endAt - names.begin());
        EXPECT_EQ(log().first("NPP_DestroyStream")->num("reason"), NPRES_DONE);
    }
}

// Type 4 is NP_ASFILEONLY. Standard input has no name the viewer could pass on, so it must store
// the data in a file of its own, whose name differs from the input's, and remove that file before
// it ends.
TEST_F(Viewer, StandardInputAsFileGoesThroughATemporaryFile)
{
    const std::string input = file("input.txt", "data from a pipe\n");
    const runResult r = record({"--param", "newstream_stype=4", KELVO_RECORDING_PLUGIN, "-"}, input);
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const auto asFile = log().first("NPP_StreamAsFile");
    ASSERT_TRUE(asFile);
    const std::string name = asFile->text("fname");
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, input);
    EXPECT_NE(access(name.c_str(), F_OK), 0) << "the temporary file outlived the viewer";
}

// Type 2 is NP_SEEK: nothing is sent unasked, so the writes in the log are exactly the ranges
// requested, in the order of the request and cut into pieces of at most the write-ready size.
TEST_F(Viewer, SeekableStreamServesTheRequestedRanges)
{
    const std::string content = noise(300000, 3);
    const std::string doc = file("doc.bin", content);
    // Ranges asked for while the stream is being offered, and a negative
    // offset that counts from the end.
    const runResult r =
        record({"--param", "newstream_stype=2", "--param", "writeready=4096", "--param",
                "on_newstream=requestread:10:20:100000:10000:-30:30", KELVO_RECORDING_PLUGIN, doc});
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const auto read = log().first("NPN_RequestRead");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->num("result"), NPERR_NO_ERROR);
    struct piece {
        long long offset, len;
    };
    std::vector<piece> expected = {{10, 20}};
    // The middle range does not fit into one write of 4096 bytes: it comes as 4096 at 100000, 4096
    // at 104096 and the remaining 1808 at 108192. With the ranges before and after it that makes
    // five writes. The last one, asked for as -30, is at 299970.
    for (long long o = 100000; o < 110000; o += 4096)
        expected.push_back({o, std::min<long long>(4096, 110000 - o)});
    expected.push_back({300000 - 30, 30});
    const std::vector<logRecord> writes = log().events("NPP_Write");
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].line);
        EXPECT_EQ(writes[i].num("offset"), expected[i].offset);
        ASSERT_EQ(writes[i].num("len"), expected[i].len);
        EXPECT_EQ(
            static_cast<uint32_t>(writes[i].num("fnv")),
            recordingLog::fnv1a(content.data() + expected[i].offset, static_cast<size_t>(expected[i].len)));
    }
    // A seekable stream stays open until the plugin ends it; closing the
    // viewer ends it as a user break.
    const auto ended = log().first("NPP_DestroyStream");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->num("reason"), NPRES_USER_BREAK);
}

// Each run has two streams, the document's and one the plugin requests for the same file, and both
// meet the same refusal. This is why the expected counts are doubled, and it shows the outcome for
// a stream with a notification and for one without.
TEST_F(Viewer, PluginRefusalsEndTheStream)
{
    const std::string doc = file("doc.bin", noise(20000, 5));
    const struct {
        const char* param;
        size_t writes;
        int reason; // -1: the stream never existed, so it is not ended
    } cases[] = {
        {"writeready=-1", 0, NPRES_NETWORK_ERR},
        {"write_ret=-1", 1, NPRES_NETWORK_ERR},
        {"newstream=error:1", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        unlink(mLog.path().c_str());
        const runResult r = record(
            {"--param", c.param, "--param", "on_new=geturlnotify:doc.bin:~:5", KELVO_RECORDING_PLUGIN, doc});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        EXPECT_EQ(log().count("NPP_NewStream"), 2u);
        // A plugin that returns -1 from a write gets no further one for that stream, so there is
        // one write per stream and not one per chunk.
        EXPECT_EQ(log().count("NPP_Write"), 2 * c.writes);
        const std::vector<logRecord> ended = log().events("NPP_DestroyStream");
        if (c.reason < 0) {
            EXPECT_TRUE(ended.empty());
        } else {
            ASSERT_EQ(ended.size(), 2u);
            for (const logRecord& e : ended)
                EXPECT_EQ(e.num("reason"), c.reason) << e.line;
        }
        const auto notified = notifyOf("doc.bin");
        ASSERT_TRUE(notified);
        // A stream refused when it was offered has no end to report, but the notification that was
        // asked for is owed all the same. It says user break, where the other two refusals say
        // network error.
        EXPECT_EQ(notified->num("reason"), c.reason < 0 ? NPRES_USER_BREAK : c.reason);
    }
}

// A plugin that takes nothing is asked again and again, from the event
// loop: the window still reacts, and closing it ends the stream.
TEST_F(Viewer, PluginThatTakesNothingIsAskedAgainLater)
{
    start({"--print-window-id", "--param", "writeready=0", KELVO_RECORDING_PLUGIN, file("doc.bin", "data")},
          recordingEnv());
    // The viewer prints the id of its window on standard output, and the output file may still be
    // empty or cut short at first. Polling with sscanf waits until a whole number can be read.
    Window window = 0;
    ASSERT_TRUE(
        eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", &window) == 1; }, kRunMs));
    // Several questions without one write show that the host is asked repeatedly. Only then is the
    // window closed, so the close has to get through while this is going on.
    ASSERT_TRUE(eventually([&] { return log().count("NPP_WriteReady") >= 5; }, kRunMs));
    closeWindow(window);
    const runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    EXPECT_EQ(log().count("NPP_Write"), 0u);
    const auto ended = log().first("NPP_DestroyStream");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->num("reason"), NPRES_USER_BREAK);
}

// writeready=0 means the document is never taken, so waiting for it to settle would have no end.
// --timeout bounds it: the plugin's own picture is saved, one line says that it came too early,
// and status 4 tells it apart from a complete one.
TEST_F(Viewer, PluginThatIsNeverDoneStillGetsItsScreenshot)
{
    const runResult r = record({"--timeout", "3", "--size", kSize, "--param", "writeready=0", "--param",
                                "draw=ff00ff", KELVO_RECORDING_PLUGIN, file("doc.bin", "data")});
    // The picture is there, but the status says it does not show the
    // whole document.
    ASSERT_TRUE(r.exited && r.status == 4) << r.describe() << "\n" << r.err;
    EXPECT_NE(r.err.find("before everything was delivered"), std::string::npos) << r.err;
    EXPECT_GT(share(screenshot(), 0, 0, kWidth, kHeight, 0xff00ff), 0.99);
    EXPECT_EQ(log().count("NPP_Write"), 0u);
}

// A plugin that paints only when the toolkit hands it the Expose of its
// window, slowly, and leaves the flush to the toolkit: the picture waits for
// that paint, even with --after 0 and the host answering the viewer all the
// while (the painter asks for the user agent first). A host that is not done
// within --timeout gets its picture all the same, said, with status 4.
TEST_F(Viewer, ScreenshotWaitsForThePluginsFirstDrawing)
{
    // Skips the rest of the test, as the macro returns from it. The other tests still cover that
    // build.
    if (std::string(KELVO_HOST_BUILD) != "native")
        GTEST_SKIP() << "the painter is a native plugin: this is the native build's test";
    const uint32_t colour = 0x00a0ff;
    // The paint times are milliseconds and the time limits seconds: 400 ms fits easily into 30 s,
    // while 4000 ms is well past 1 s. The margins are wide so that a slow machine does not turn
    // one case into the other.
    const struct {
        const char* name;
        const char* paintMs;
        const char* timeout;
        int status;
        bool painted;
    } cases[] = {
        {"a slow painter", "400", "30", 0, true},
        {"a painter slower than --timeout", "4000", "1", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the check could load the picture of the case before and find the colour in
        // it.
        unlink(path("shot.png").c_str());
        const runResult r =
            run({"--screenshot", path("shot.png"), "--after", "0", "--timeout", c.timeout, "--size", kSize,
                 "--param", std::string("paint_ms=") + c.paintMs, KELVO_EXPOSE_PLUGIN});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exited && r.status == c.status) << r.describe() << "\n" << r.err;
        // Measured for both cases but judged only for the first. The late painter is judged by its
        // message and status, since what its area shows at that moment is not fixed.
        const double painted = share(screenshot(), 0, 0, kWidth, kHeight, colour);
        if (c.painted) {
            EXPECT_GT(painted, 0.99) << "the picture was taken before the plugin painted";
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, "pluginviewer: screenshot: taken before the plugin host had done its drawing\n");
        }
    }
}

// What the viewer says and returns: nothing on a run that went well, the
// host's end with --verbose, status 2 and one line for an output that
// cannot be written, before anything starts.
TEST_F(Viewer, SaysNothingOnSuccessAndFailsEarlyOnAnUnwritableOutput)
{
    const std::string doc = file("doc.txt", "hello\n");
    struct {
        const char* name;
        std::vector<std::string> extra;
        int status;
        // The open end is for the case where the system's own words for the error should not be
        // part of the check.
        const char* said; // the whole of stderr, or part of it when it ends with "..."
    } cases[] = {
        {"plain", {}, 0, ""},
        {"verbose", {"--verbose"}, 0, "pluginviewer: the plugin host exited with status 0\n"},
        {"output in a missing folder",
         {"--plugin-output", "/nonexistent/out.bin"},
         2,
         "pluginviewer: plugin output: /nonexistent/out.bin: No such file or directory\n"},
        {"output is a folder", {"--plugin-output", "/tmp"}, 2, "pluginviewer: plugin output: /tmp: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--screenshot", path("shot.png"), "--after", "0", "--size", kSize};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(KELVO_SAMPLE_PLUGIN);
        args.push_back(doc);
        unlink(path("shot.png").c_str());
        const runResult r = run(args);
        EXPECT_TRUE(r.exited && r.status == c.status) << r.describe() << "\n" << r.err;
        const std::string said = c.said;
        // For an expected text with dots at the end only the part before them is compared. The
        // count of newlines then makes sure that the rest is still the same single line.
        if (said.size() > 3 && said.compare(said.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(r.err.compare(0, said.size() - 3, said, 0, said.size() - 3), 0) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, said);
        }
        // A picture must exist exactly when the run succeeded. A run refused for its output file
        // must not have got as far as taking one.
        struct stat st;
        EXPECT_EQ(stat(path("shot.png").c_str(), &st) == 0, c.status == 0) << "screenshot file";
    }
}

// The window and its status line come at once, and say how the document's
// load goes: a server that sends nothing, then a document that arrives in
// pieces and is done. With --trace each text is also on stderr.
TEST_F(Viewer, StatusLineShowsTheLoadsProgress)
{
    httpServer server;
    httpServer::response silent;
    silent.silent = true;
    server.add("/silent", silent);
    ASSERT_TRUE(server.start());
    const std::string where = server.url("/silent").substr(7, server.url("/silent").find('/', 7) - 7);
    start({"--print-window-id", "--trace", "--timeout", "3", KELVO_RECORDING_PLUGIN, server.url("/silent")},
          recordingEnv());
    // The window has to appear although the server never answers, so it cannot depend on the
    // document having begun to arrive.
    Window window = 0;
    ASSERT_TRUE(
        eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", &window) == 1; }, kRunMs))
        << "no window while the server says nothing\n"
        << mProcess->errors();
    EXPECT_TRUE(eventually(
        [&] {
            // Standard error only grows, so the line for the second second can still be found when
            // the poll comes late. It must appear before the limit of 3 s ends the run.
            return mProcess->errors().find("status: Connecting to " + where + "... no data yet (2 s)") !=
                   std::string::npos;
        },
        kRunMs))
        << mProcess->errors();
    runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 2) << r.describe() << "\n" << r.err;
    EXPECT_NE(r.err.find("status: No data from " + where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no data within 3 s"), std::string::npos) << r.err;

    const std::string doc = file("doc.bin", noise(300 * 1024, 5));
    // 300 KB with at most 64 KB per write means the progress passes 64 KB and ends at 300 KB.
    // These two texts and the first and the last are checked, while the ones between may differ
    // from run to run.
    r = record({"--trace", "--size", kSize, "--param", "writeready=65536", KELVO_RECORDING_PLUGIN, doc});
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    std::vector<std::string> shown;
    for (const std::string& line : lines(r.err)) {
        // 22 is the length of the prefix, which is cut off. Other trace lines are left out, so
        // front() and back() are the first and the last text the status line showed.
        if (line.compare(0, 22, "pluginviewer: status: ") == 0)
            shown.push_back(line.substr(22));
    }
    ASSERT_GE(shown.size(), 3u) << r.err;
    EXPECT_EQ(shown.front(), "Starting the plugin...");
    EXPECT_NE(std::find(shown.begin(), shown.end(), "64 KB of 300 KB"), shown.end()) << r.err;
    EXPECT_NE(std::find(shown.begin(), shown.end(), "300 KB of 300 KB"), shown.end()) << r.err;
    EXPECT_EQ(shown.back(), "Done");
}

// --- URL requests ---------------------------------------------------------

TEST_F(Viewer, LocalUrlRequestsWithNotification)
{
    const std::string content = noise(150000, 11);
    // The document lies in a subdirectory while the viewer runs in the directory above. So
    // data.bin can only be found when a relative URL is resolved against the document and not
    // against the current directory.
    mkdir(path("sub").c_str(), 0755);
    const std::string data = file("sub/data.bin", content);
    const std::string doc = file("sub/doc.txt", "the document\n");
    // The first four are ways to name the same file, and each must end up as the same file URL,
    // with the dots taken out. The last two name nothing: the plugin is still told, with a network
    // error, and no stream is made.
    const struct {
        std::string url;
        int reason;
        std::string streamUrl; // empty: no stream
    } cases[] = {
        {"file://" + data, NPRES_DONE, "file://" + data},
        {"data.bin", NPRES_DONE, "file://" + data},
        {"../sub/./data.bin", NPRES_DONE, "file://" + data},
        {data, NPRES_DONE, "file://" + data},
        {"missing.bin", NPRES_NETWORK_ERR, ""},
        {"file:///no/such/dir/x", NPRES_NETWORK_ERR, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        unlink(mLog.path().c_str());
        const runResult r = record(
            {"--param", "on_new=geturlnotify:" + field(c.url) + ":~:a11ce", KELVO_RECORDING_PLUGIN, doc});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const auto asked = log().first("NPN_GetUrlNotify");
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->num("result"), NPERR_NO_ERROR);
        const auto notified = notifyOf(c.url);
        ASSERT_TRUE(notified) << "no URL notification";
        EXPECT_EQ(notified->num("reason"), c.reason);
        // The value is given to the action as hexadecimal digits and logged with 0x in front. It
        // must come back unchanged, both with the stream and with the notification, since a plugin
        // uses it to recognise its request.
        EXPECT_EQ(notified->text("notify"), "0xa11ce");
        if (c.streamUrl.empty()) {
            EXPECT_EQ(log().count("NPP_NewStream"), 1u) << "only the document's stream";
            EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
            continue;
        }
        const auto offered = streamOf(c.streamUrl);
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->text("notify"), "0xa11ce");
        EXPECT_EQ(offered->num("end"), static_cast<long long>(content.size()));
        expectDelivered(offered->num("stream"), content, 65536);
        // The notification follows the end of its stream.
        bool ended = false;
        // Walks through the log in order and requires the end of the requested stream to be seen
        // before any notification. Comparing the stream's number matters, because the document's
        // own stream ends in the same log.
        for (const logRecord& e : log().records()) {
            if (e.event == "NPP_DestroyStream" && e.num("stream") == offered->num("stream"))
                ended = true;
            if (e.event == "NPP_URLNotify") {
                EXPECT_TRUE(ended) << "notified before the stream ended";
            }
        }
    }
}

// There is no document here, so a relative URL starts from the directory the viewer runs in, which
// start() has set to the scratch directory. As the plugin asked without notification, none may
// arrive.
TEST_F(Viewer, GetUrlWithoutNotificationOnlyStreams)
{
    const std::string data = file("data.bin", noise(3000, 2));
    const runResult r = record({"--param", "on_setwindow=geturl:data.bin", KELVO_RECORDING_PLUGIN});
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const auto offered = streamOf("file://" + data);
    ASSERT_TRUE(offered) << "without a document, relative to the current directory";
    expectDelivered(offered->num("stream"), readFile(data), 65536);
    EXPECT_EQ(log().count("NPP_URLNotify"), 0u);
}

// The viewer has no other windows or frames, so a request with a target is not carried out: it is
// named on standard error and notified as a user break, even though the file exists. The run
// itself still counts as a success.
TEST_F(Viewer, TargetWindowsAreReportedNotOpened)
{
    const std::string data = file("data.bin", "x");
    for (const char* target : {"_blank", "_self", "frame2"}) {
        SCOPED_TRACE(target);
        unlink(mLog.path().c_str());
        const runResult r = record({"--param", std::string("on_new=geturlnotify:data.bin:") + target + ":77",
                                    KELVO_RECORDING_PLUGIN, data});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find(std::string("\"") + target + "\""), std::string::npos) << r.err;
        EXPECT_EQ(log().count("NPP_NewStream"), 1u) << "only the document's stream";
        const auto notified = notifyOf("data.bin");
        ASSERT_TRUE(notified);
        EXPECT_EQ(notified->num("reason"), NPRES_USER_BREAK);
        EXPECT_EQ(notified->text("notify"), "0x77");
    }
}

// The document is remote in every case, so that the relative request has a server to be resolved
// against. A 404 and a refused connection look the same to the plugin: a network error, and no
// stream that would carry the server's error page.
TEST_F(Viewer, HttpRequests)
{
    httpServer server;
    const std::string content = noise(400000, 21);
    server.add("/dir/data.bin", {200, "application/x-kelvo-test", content});
    server.add("/dir/page.txt", {200, "text/plain; charset=utf-8", "a page\n"});
    ASSERT_TRUE(server.start());
    const std::string refused = "http://127.0.0.1:" + std::to_string(httpServer::closedPort()) + "/x";
    const std::string postedContent = noise(5000, 8);
    const std::string posted = file("posted.bin", postedContent);
    const struct {
        // The fields of a get are URL, target and notify value, with ~ for no target. A post has
        // the data and the file flag in between. Data and URLs go through field() because they
        // contain colons.
        std::string action;
        // The URL as the plugin wrote it, by which the notification is found; streamUrl is the one
        // it was resolved to. They differ only in the relative case.
        std::string notifyUrl;
        int reason;
        std::string streamUrl; // empty: no stream
        std::string streamContent;
        std::string mime;
    } cases[] = {
        {"geturlnotify:" + field(server.url("/dir/data.bin")) + ":~:1", server.url("/dir/data.bin"), NPRES_DONE,
         server.url("/dir/data.bin"), content, "application/x-kelvo-test"},
        // Relative to the document, which is remote here.
        {"geturlnotify:data.bin:~:1", "data.bin", NPRES_DONE, server.url("/dir/data.bin"), content,
         "application/x-kelvo-test"},
        {"geturlnotify:" + field(server.url("/dir/missing")) + ":~:1", server.url("/dir/missing"),
         NPRES_NETWORK_ERR, "", "", ""},
        {"geturlnotify:" + field(refused) + ":~:1", refused, NPRES_NETWORK_ERR, "", "", ""},
        {"posturlnotify:" + field(server.url("/echo")) + ":~:" + field("name=value&x=1") + ":0:1",
         server.url("/echo"), NPRES_DONE, server.url("/echo"), "name=value&x=1", "text/plain"},
        // The file flag: the data names the file to send.
        {"posturlnotify:" + field(server.url("/echo")) + ":~:" + field(posted) + ":1:1", server.url("/echo"),
         NPRES_DONE, server.url("/echo"), postedContent, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        unlink(mLog.path().c_str());
        const runResult r =
            record({"--param", "on_new=" + c.action, KELVO_RECORDING_PLUGIN, server.url("/dir/page.txt")});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const auto created = log().first("NPP_New");
        ASSERT_TRUE(created);
        // The server sends "text/plain; charset=utf-8", and the plugin must get the type without
        // the parameter.
        EXPECT_EQ(created->text("mime"), "text/plain") << "the document's type is the server's";
        const auto notified = notifyOf(c.notifyUrl);
        ASSERT_TRUE(notified) << "no URL notification";
        EXPECT_EQ(notified->num("reason"), c.reason);
        if (c.streamUrl.empty()) {
            EXPECT_EQ(log().count("NPP_NewStream"), 1u) << "only the document's stream";
            continue;
        }
        const auto offered = streamOf(c.streamUrl);
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->text("mime"), c.mime);
        EXPECT_EQ(offered->num("seekable"), 0);
        expectDelivered(offered->num("stream"), c.streamContent, 65536);
    }
}

// The server's type is used unless --type gives another one, and then both the instance and the
// stream must carry the given type. The plugin takes 30000 bytes at a time, so the 250000 bytes
// need at least nine writes.
TEST_F(Viewer, RemoteDocument)
{
    httpServer server;
    const std::string content = noise(250000, 4);
    server.add("/doc.bin", {200, "application/x-kelvo-test", content});
    ASSERT_TRUE(server.start());
    const struct {
        std::vector<std::string> options;
        const char* mime;
    } cases[] = {
        {{}, "application/x-kelvo-test"},
        {{"--type", "application/x-given"}, "application/x-given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        unlink(mLog.path().c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(),
                    {"--param", "writeready=30000", KELVO_RECORDING_PLUGIN, server.url("/doc.bin")});
        const runResult r = record(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        EXPECT_EQ(log().first("NPP_New")->text("mime"), c.mime);
        const auto offered = streamOf(server.url("/doc.bin"));
        ASSERT_TRUE(offered);
        EXPECT_EQ(offered->text("mime"), c.mime);
        EXPECT_EQ(offered->num("end"), static_cast<long long>(content.size()));
        expectDelivered(offered->num("stream"), content, 30000);
        EXPECT_EQ(log().first("NPP_DestroyStream")->num("reason"), NPRES_DONE);
    }
}

// --- What the viewer answers ----------------------------------------------

TEST_F(Viewer, UserAgentAndBrowserVariables)
{
    // Three questions for boolean variables in a fixed order, which is the order of values[]
    // below. A semicolon separates the actions, and all are run while the instance is being
    // created.
    const std::string actions = "on_new=uagent;getvalue:4;getvalue:5;getvalue:6";
    const struct {
        std::vector<std::string> options;
        std::string agent;
        const char* values[3]; // javascript, asd, offline
    } cases[] = {
        {{}, "", {"00", "00", "00"}},
        {{"--user-agent", "Custom/9.1 (test)", "--javascript", "yes", "--offline", "on"},
         "Custom/9.1 (test)",
         {"01", "00", "01"}},
        {{"--asd", "yes", "--javascript", "no"}, "", {"00", "01", "00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        unlink(mLog.path().c_str());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--param", actions, KELVO_RECORDING_PLUGIN});
        const runResult r = record(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const auto agent = log().first("NPN_UAgent");
        ASSERT_TRUE(agent);
        // Without --user-agent only the start of the viewer's own text is compared, 13 characters
        // up to the slash, so a new version number does not break the test.
        if (c.agent.empty())
            EXPECT_EQ(agent->text("result").compare(0, 13, "pluginviewer/"), 0) << agent->line;
        else
            EXPECT_EQ(agent->text("result"), c.agent);
        const std::vector<logRecord> values = log().events("NPN_GetValue");
        ASSERT_EQ(values.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(values[i].line);
            EXPECT_EQ(values[i].num("result"), NPERR_NO_ERROR);
            // One byte answered; the rest of the plugin's buffer untouched.
            EXPECT_EQ(values[i].text("value"), std::string(c.values[i]) + "eeeeeeeeeeeeee");
        }
    }
}

// Two streams go to the same place one after the other, so the result is their contents joined.
// The first is ended by the plugin; the second is still open when the viewer closes, and its 26
// bytes must not be lost.
TEST_F(Viewer, StreamsThePluginWritesAreStored)
{
    std::string expected;
    // Mirrors what the plugin sends: the letters a to z over and over, starting at a again for
    // each write. Hence the second stream adds the first 26 characters and does not go on from
    // where 70000 stopped.
    for (int i = 0; i < 70000; ++i)
        expected += static_cast<char>('a' + i % 26);
    const std::string actions =
        "on_setwindow=newstream:text/plain:~;write:70000;destroystream:0;newstream:text/plain:_blank;write:26";
    for (bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "to a file" : "to standard output");
        unlink(mLog.path().c_str());
        std::vector<std::string> args = {"--param", actions, KELVO_RECORDING_PLUGIN};
        // Options have to come before the plugin, so this one is put at the front of the finished
        // list. Without it the data must be all that standard output holds.
        if (toFile)
            args.insert(args.begin(), {"--plugin-output", path("out.bin")});
        const runResult r = record(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const std::vector<logRecord> writes = log().events("NPN_Write");
        ASSERT_EQ(writes.size(), 2u);
        // The plugin's write has to report everything as taken, also for a block of 70000 bytes,
        // which is more than 64 KB.
        EXPECT_EQ(writes[0].num("result"), 70000);
        EXPECT_EQ(writes[1].num("result"), 26);
        EXPECT_EQ(log().first("NPN_DestroyStream")->num("result"), NPERR_NO_ERROR);
        const std::string stored = toFile ? readFile(path("out.bin")) : r.out;
        EXPECT_EQ(stored, expected + expected.substr(0, 26));
    }
}

// --- Window ---------------------------------------------------------------

TEST_F(Viewer, ResizeReachesThePluginAndClosingEndsEverything)
{
    // Without --screenshot the viewer stays until its window is closed, which leaves time to
    // resize it.
    start({"--print-window-id", "--size", kSize, "--param", "draw=204080", KELVO_RECORDING_PLUGIN},
          recordingEnv());
    Window window = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string out = mProcess->output();
            return sscanf(out.c_str(), "window 0x%lx", &window) == 1;
        },
        kRunMs))
        << "no window id printed";
    ASSERT_TRUE(eventually([&] { return log().count("NPP_SetWindow") >= 1; }, kRunMs));
    // A copy, because log() reads the file anew in the polls below while this record is needed to
    // the end.
    const logRecord first = *log().first("NPP_SetWindow");
    EXPECT_EQ(first.num("width"), kWidth);
    EXPECT_EQ(first.num("height"), kHeight);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
    // The height of the status line is measured and not assumed. It is added to each new height,
    // so that the plugin area gets exactly the size in the table: for 350 the window is made 350
    // plus this.
    const int statusHeight = attributes.height - static_cast<int>(kHeight);
    ASSERT_GT(statusHeight, 0);
    const struct {
        unsigned width, height;
    } sizes[] = {{500, 350}, {200, 120}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        XResizeWindow(display, window, s.width, s.height + static_cast<unsigned>(statusHeight));
        XFlush(display);
        EXPECT_TRUE(eventually(
            [&] {
                // Only the newest call is compared, since the plugin may be told of sizes in
                // between. There is at least one record, as the wait before the first size was
                // read has made sure.
                const auto all = log().events("NPP_SetWindow");
                return all.back().num("width") == s.width && all.back().num("height") == s.height;
            },
            kRunMs))
            << log().events("NPP_SetWindow").back().line;
    }
    for (const logRecord& w : log().events("NPP_SetWindow"))
        EXPECT_EQ(w.text("window"), first.text("window")) << "the plugin keeps its X window";

    XCloseDisplay(display);
    closeWindow(window);
    const runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    EXPECT_EQ(r.err, "") << "a run that went well says nothing";
    const std::vector<std::string> names = log().eventNames();
    // The order at the end is fixed: the instance is destroyed before the library is shut down,
    // and nothing follows.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "NPP_Destroy");
    EXPECT_EQ(names.back(), "NP_Shutdown");
}

// --- Real input -----------------------------------------------------------

// The deepest mapped window under the viewer's plugin area: the plugin's.
Window pluginWindowIn(Display* d, Window area)
{
    // Goes down level by level, taking the last viewable child each time; XQueryTree lists
    // children from the bottom of the stack to the top, so that is the uppermost. None means that
    // the tree could not be read or that nothing in the area is mapped yet.
    Window w = area;
    for (;;) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            return None;
        Window next = None;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
                next = children[i];
        }
        if (children)
            XFree(children);
        if (next == None)
            return w == area ? None : w;
        w = next;
    }
}

// Clicks and keys as a user makes them (XTest, at the pointer over the
// plugin), through the real host: the plugin sees them in its own window
// and says so in its status texts; the keys and clicks the host sends on
// reach the viewer's plugin area (its --trace lines). A screen of the
// test's own: real input goes to whatever lies under the pointer.
// The viewer with the sample plugin on a screen of the test's own, once the
// plugin has its document and its window: the viewer's top-level window and
// its plugin area.
class RealInput : public Viewer {
protected:
    void startOnOwnScreen(privateXServer& x, Window* top, Window* area,
                          const std::string& document = std::string(KELVO_SOURCE_DIR) + "/samples/hello.txt")
    {
        // An ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
        // to stop as well. The server has to outlive the viewer's work in the test, which is why
        // the caller owns it.
        ASSERT_TRUE(x.start()) << x.failure();
        Display* d = x.display();
        // The DISPLAY entry takes the place of the inherited one in the viewer only. The test
        // process keeps its own display and reaches the private one through x.display().
        start({"--print-window-id", "--trace", "--size", kSize, KELVO_SAMPLE_PLUGIN, document},
              {"DISPLAY=" + x.name()});
        ASSERT_TRUE(
            eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", top) == 1; }, kRunMs))
            << mProcess->errors();
        // The document is in once the plugin reports its bytes.
        ASSERT_TRUE(eventually([&] { return mProcess->errors().find(" bytes, 0 clicks") != std::string::npos; },
                               kRunMs))
            << mProcess->errors();
        ASSERT_TRUE(eventually(
            [&] {
                // Tried again until the viewer's first child window, the plugin area, holds a
                // mapped window of the plugin. A query that finds no children has no list to free.
                Window root, parent, *children = nullptr;
                unsigned n = 0;
                if (!XQueryTree(d, *top, &root, &parent, &children, &n) || n == 0)
                    return false;
                *area = children[0];
                XFree(children);
                return pluginWindowIn(d, *area) != None;
            },
            kRunMs));
    }
};

// XTest moves the pointer in coordinates of the whole screen, so the position in the window is
// translated first. The XSync makes sure that the server has moved it before the next click or
// key, which goes to whatever is under the pointer.
void pointerTo(Display* d, Window window, int x, int y)
{
    int rootX = 0, rootY = 0;
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rootX, &rootY, &child));
    XTestFakeMotionEvent(d, DefaultScreen(d), rootX, rootY, CurrentTime);
    XSync(d, False);
}

// Presses and releases a key, with a modifier held around it if one is given: modifier down, key
// down, key up, modifier up. A keycode of 0 means that the keyboard has no such key, and faking it
// would do nothing, so that is a failure.
void pressKey(Display* d, KeySym key, KeySym modifier = NoSymbol)
{
    const KeyCode code = XKeysymToKeycode(d, key);
    const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(d, modifier);
    ASSERT_NE(code, 0);
    if (held)
        XTestFakeKeyEvent(d, held, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (held)
        XTestFakeKeyEvent(d, held, False, CurrentTime);
    XSync(d, False);
}

// Follows input along both ways: the plugin's status text shows what it saw, and the viewer's
// trace shows what the host sent on to it. Since the two come from different processes, each is
// waited for on its own.
TEST_F(RealInput, RealClicksAndKeysReachThePluginAndTheBrowser)
{
    privateXServer x;
    Window top = None, area = None;
    ASSERT_NO_FATAL_FAILURE(startOnOwnScreen(x, &top, &area));
    Display* d = x.display();

    ASSERT_NO_FATAL_FAILURE(pointerTo(d, area, 40, 30));
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
    }
    XSync(d, False);
    ASSERT_TRUE(
        eventually([&] { return mProcess->errors().find(" bytes, 2 clicks") != std::string::npos; }, kRunMs))
        << "the plugin did not count the clicks\n"
        << mProcess->errors();
    ASSERT_TRUE(eventually(
        [&] {
            const std::string err = mProcess->errors();
            // The position is the one the pointer was moved to, in coordinates of the plugin area.
            // The second search starts behind the first hit, so one line cannot be counted as both
            // clicks.
            const size_t first = err.find("input from the plugin: button 1 state 0x0 at 40,30");
            return first != std::string::npos &&
                   err.find("input from the plugin: button 1 ", first + 1) != std::string::npos;
        },
        kRunMs))
        << "the viewer did not get both clicks\n"
        << mProcess->errors();

    struct keyCase {
        const char* name;
        KeySym modifier; // held around the key, or NoSymbol
        KeySym key;
        const char* shown;  // what the plugin reports as its last key
        // Holds a %u for the keycode, which depends on the keyboard map and is filled in below.
        // The state is the modifier mask at the time of the press: 0x4 for Control and 0x8 for
        // Alt.
        const char* traced; // the viewer's trace line, or null: not sent on
    } keys[] = {
        {"Control+k", XK_Control_L, XK_k, "last key Control+k", "key k (keycode %u) state 0x4"},
        {"Alt+x", XK_Alt_L, XK_x, "last key Alt+x", "key x (keycode %u) state 0x8"},
        {"F5", NoSymbol, XK_F5, "last key F5", "key F5 (keycode %u) state 0x0"},
        {"Escape", NoSymbol, XK_Escape, "last key Escape", "key Escape (keycode %u) state 0x0"},
        {"a alone", NoSymbol, XK_a, "last key a", nullptr},
    };
    for (const keyCase& k : keys) {
        SCOPED_TRACE(k.name);
        const KeyCode code = XKeysymToKeycode(d, k.key);
        // Standard error keeps the lines of all earlier keys, so each search starts from what was
        // there before this one.
        const size_t before = mProcess->errors().size();
        ASSERT_NO_FATAL_FAILURE(pressKey(d, k.key, k.modifier));
        // The closing quote ends the name, so "last key a" cannot be matched by a longer key name.
        const std::string shown = std::string(k.shown) + "\"";
        ASSERT_TRUE(
            eventually([&] { return mProcess->errors().find(shown, before) != std::string::npos; }, kRunMs))
            << "the plugin did not see the key\n"
            << mProcess->errors().substr(before);
        if (k.traced) {
            char line[128];
            snprintf(line, sizeof line, k.traced, code);
            EXPECT_TRUE(
                eventually([&] { return mProcess->errors().find(line, before) != std::string::npos; }, kRunMs))
                << "the viewer did not get the key\n"
                << mProcess->errors().substr(before);
        } else {
            // Sent on, the copy would have come with the plugin's own report.
            EXPECT_EQ(mProcess->errors().find("input from the plugin: key a ", before), std::string::npos)
                << mProcess->errors().substr(before);
        }
    }

    closeWindowOn(x.name(), top);
    const runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
}

// Control+W and Control+Q close the viewer whether they are typed over the
// plugin (the host sends them on) or over the viewer's own status line;
// Escape before them goes to the plugin and closes nothing.
TEST_F(RealInput, ControlWOrQClosesTheViewerEscapeDoesNot)
{
    // The status line case differs in where the key arrives: the viewer gets it directly and the
    // plugin must not see it. In the other two the plugin sees it first and the host passes it on.
    struct {
        const char* name;
        KeySym key;
        bool overPlugin;
    } cases[] = {
        {"Control+Q over the plugin", XK_q, true},
        {"Control+W over the plugin", XK_w, true},
        {"Control+W over the status line", XK_w, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        privateXServer x;
        Window top = None, area = None;
        ASSERT_NO_FATAL_FAILURE(startOnOwnScreen(x, &top, &area));
        Display* d = x.display();
        ASSERT_NO_FATAL_FAILURE(pointerTo(d, area, 50, 50));
        // Checked to have reached both the plugin and the viewer before the next key is pressed.
        // If Escape closed the viewer, the later steps would lose their window and the closing key
        // would prove nothing.
        ASSERT_NO_FATAL_FAILURE(pressKey(d, XK_Escape));
        ASSERT_TRUE(eventually(
            [&] { return mProcess->errors().find("last key Escape\"") != std::string::npos; }, kRunMs))
            << mProcess->errors();
        EXPECT_TRUE(eventually(
            [&] { return mProcess->errors().find("key Escape (keycode") != std::string::npos; }, kRunMs))
            << "the viewer did not get the Escape\n"
            << mProcess->errors();
        if (!c.overPlugin) {
            // Coordinates of the top-level window: three rows below the plugin area, which puts
            // the pointer on the status line.
            ASSERT_NO_FATAL_FAILURE(pointerTo(d, top, 5, static_cast<int>(kHeight) + 3));
        }
        ASSERT_NO_FATAL_FAILURE(pressKey(d, c.key, XK_Control_L));
        const runResult r = finish();
        EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        // Over the plugin, the plugin sees the key too: the host cannot know
        // what the browser makes of it.
        if (!c.overPlugin) {
            EXPECT_EQ(r.err.find("last key Control+"), std::string::npos)
                << "a key over the status line reached the plugin\n"
                << r.err;
        }
    }
}

// What a window manager and a task list read off the window.
TEST_F(RealInput, WindowSaysItsNameInUtf8ItsProcessAndTakesKeys)
{
    privateXServer x;
    Window top = None, area = None;
    // The name is UTF-8 with two letters outside ASCII. It is written as two literals because the
    // e after \x9f is a hex digit and would be read as part of the escape.
    const std::string name = "gr\xc3\xbc\xc3\x9f"
                             "e.txt";
    const std::string document = file(name, "hello\n");
    ASSERT_NO_FATAL_FAILURE(startOnOwnScreen(x, &top, &area, document));
    Display* d = x.display();

    auto property = [&](const char* atom, Atom* type, int* format) {
        unsigned char* data = nullptr;
        unsigned long n = 0, after = 0;
        std::string value;
        if (XGetWindowProperty(d, top, XInternAtom(d, atom, False), 0, 4096, False, AnyPropertyType, type,
                               format, &n, &after, &data) == Success &&
            data) {
            // Xlib hands out 32-bit properties as an array of long, which is eight bytes per item
            // on a 64-bit system and not four. Other formats take their real size, so an 8-bit
            // text has one byte per item.
            const size_t unit = *format == 32 ? sizeof(long) : static_cast<size_t>(*format / 8);
            value.assign(reinterpret_cast<char*>(data), n * unit);
            XFree(data);
        }
        return value;
    };
    Atom type = None;
    int format = 0;
    const std::string title = property("_NET_WM_NAME", &type, &format);
    EXPECT_EQ(type, XInternAtom(d, "UTF8_STRING", False));
    EXPECT_EQ(format, 8);
    EXPECT_NE(title.find(name), std::string::npos) << title;

    const std::string pid = property("_NET_WM_PID", &type, &format);
    ASSERT_EQ(pid.size(), sizeof(long));
    EXPECT_EQ(format, 32);
    long value = 0;
    // Copied out because the bytes of a string need not be aligned for a long.
    memcpy(&value, pid.data(), sizeof value);
    // Signal 0 sends nothing and only asks whether the process exists. The next check is the
    // stricter one: it has to be the viewer itself and not the plugin host.
    EXPECT_EQ(kill(static_cast<pid_t>(value), 0), 0) << "no process " << value;
    EXPECT_EQ(static_cast<pid_t>(value), mProcess->pid());

    // The input field means something only when InputHint is set in the flags, so both are
    // checked. Without them a window manager may not give the window the keyboard.
    XWMHints* hints = XGetWMHints(d, top);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_TRUE(hints->input);
    XFree(hints);

    closeWindowOn(x.name(), top);
    const runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
}

// --- Failures -------------------------------------------------------------

TEST_F(Viewer, StartUpErrorsAreOneLineAndNonZero)
{
    httpServer server;
    httpServer::response silent;
    silent.silent = true;
    server.add("/silent", silent);
    ASSERT_TRUE(server.start());
    const std::string doc = file("doc.txt", "text\n");
    const std::string notALibrary = file("notalibrary.so", "this is text, not a library\n");
    // The ELF header of a 64-bit little-endian AArch64 shared object.
    std::string arm(64, '\0');
    // The magic number, then 2 for 64-bit, 1 for little-endian and 1 for the ELF version. The
    // literal is split because the E would be read as a third digit of \x7f. The length is given
    // because the last byte is zero.
    arm.replace(0, 8,
                "\x7f"
                "ELF\x02\x01\x01\x00",
                8);
    // These are the low bytes of two-byte fields, the file type at 16 and the machine at 18. The
    // high bytes stay zero, and no more than the header is needed to tell the architecture.
    arm[16] = 3;   // ET_DYN
    arm[18] = 183; // EM_AARCH64
    const std::string armPlugin = file("libarm.so", arm);
    mkdir(path("dir").c_str(), 0755);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        // Only a part of the line, as the full text can hold scratch paths or the words of a
        // library.
        std::string inError;
    } cases[] = {
        {"missing plugin", {path("nothere.so"), doc}, {}, 2, "nothere.so: No such file or directory"},
        {"plugin refuses NP_Initialize",
         {KELVO_RECORDING_PLUGIN, doc},
         {"KELVO_RECORD_INIT=error:1"},
         2,
         "could not be loaded: NP_Initialize returned NPERR_GENERIC_ERROR (1)"},
        // Before any host is started.
        {"not a library",
         {notALibrary, doc},
         {},
         2,
         "notalibrary.so: the plugin could not be loaded: it is not a shared library"},
        {"plugin for another machine",
         {armPlugin, doc},
         {},
         2,
         "libarm.so: the plugin could not be loaded: it is built for another architecture: the plugin is "
         "64-bit "
         "AArch64 code"},
        // A host given by hand is started whatever the file is; the load
        // check says why it could not load the library.
        {"not a library, for the host given",
         {"--host", KELVO_HOST_PATH, notALibrary, doc},
         {},
         2,
         "could not be loaded: it is not a shared library"},
        {"plugin refuses the instance",
         {"--param", "newp=error:1", KELVO_RECORDING_PLUGIN, doc},
         {},
         2,
         "refused to make an instance"},
        {"missing document",
         {KELVO_SAMPLE_PLUGIN, path("nothere.txt")},
         {},
         2,
         "nothere.txt: No such file or directory"},
        {"document is a directory", {KELVO_SAMPLE_PLUGIN, path("dir")}, {}, 2, "is a directory"},
        {"unreachable URL",
         {KELVO_SAMPLE_PLUGIN, "http://127.0.0.1:" + std::to_string(httpServer::closedPort()) + "/doc.txt"},
         {},
         2,
         "Couldn't connect"},
        {"URL the server does not have", {KELVO_SAMPLE_PLUGIN, server.url("/nothere.txt")}, {}, 2, "404"},
        {"server that does not answer",
         {"--timeout", "1", KELVO_SAMPLE_PLUGIN, server.url("/silent")},
         {},
         2,
         "no data within 1 s"},
        {"missing host", {"--host", path("nohost"), KELVO_SAMPLE_PLUGIN, doc}, {}, 2, "nohost"},
        {"bad option", {"--size", "big", KELVO_SAMPLE_PLUGIN}, {}, 1, "--size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recording environment is given to each case and the case's own entries follow it.
        // Cases that do not use the recording plugin are not affected by it.
        std::vector<std::string> env = recordingEnv();
        env.insert(env.end(), c.env.begin(), c.env.end());
        const runResult r = run(c.args, env);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exited && r.status == c.status) << r.describe() << "\n" << r.err;
        // One line is the rule whatever went wrong and at whichever stage, so a script can show it
        // as it is. The status tells a wrong command line, 1, from a run that could not start, 2.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
    }
}

// A library that cannot be loaded: the one line says which way, in the
// loader's words or with the NPError, whatever its host did (exited with 1,
// crashed in the library's initialisers, hung while it loaded).
TEST_F(Viewer, EachLoadFailureSaysWhy)
{
    const std::string doc = file("doc.txt", "text\n");
    const std::string dir = KELVO_BROKEN_PLUGIN_DIR;
    const struct {
        const char* name;
        std::string library;
        // The beginning of the reason. It must follow directly after the library's path, so a
        // reason found elsewhere in the output does not count. The case of another architecture
        // stops before the host's own, which depends on the build.
        std::string why;
    } cases[] = {
        {"not a shared library", dir + "/libnotalibrary.so",
         "it is not a shared library (it has no ELF header)"},
        {"no NP_Initialize", dir + "/libbrokennoentry.so",
         "it has no NP_Initialize, so it is not an NPAPI plugin (the loader says: " + dir +
             "/libbrokennoentry.so: undefined symbol: NP_Initialize)"},
        {"another architecture", dir + "/libforeign-aarch64.so",
         "it is built for another architecture: the plugin is 64-bit AArch64 code, the plugin host runs "},
        {"a missing dependency", dir + "/libbrokenneedsgone.so",
         "a library it needs is missing: libkelvogone.so (the loader says: libkelvogone.so: cannot open shared "
         "object file: No such file or directory)"},
        {"NP_Initialize fails", dir + "/libbrokeniniterror.so",
         "NP_Initialize returned NPERR_INVALID_FUNCTABLE_ERROR (3)"},
        {"crash while loading", dir + "/libbrokenconstructorcrash.so",
         "it crashed with SIGSEGV while its library was loaded (in the library's initialisers)"},
        {"hang while loading", dir + "/libbrokenconstructorhang.so",
         "it did not return within " + kHang +
             " s while its library was loaded (in the library's initialisers) "
             "and was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A picture left by an earlier case would make the last check fail for the wrong reason.
        unlink(path("shot.png").c_str());
        const runResult r =
            run({"--hang-timeout", kHang, "--screenshot", path("shot.png"), c.library, doc}, crashingEnv());
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exited && r.status == 2) << r.describe() << "\n" << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.find("pluginviewer: " + c.library + ": the plugin could not be loaded: " + c.why), 0u)
            << r.err;
        EXPECT_NE(access(path("shot.png").c_str(), F_OK), 0) << "a picture of a plugin that never ran";
    }
}

// With --screenshot, a plugin that cannot be loaded leaves no picture, and
// the help says so (the manual page is made from it).
TEST_F(Viewer, APluginThatCannotBeLoadedLeavesNoPictureAsTheHelpSays)
{
    const runResult help = run({"--help"});
    ASSERT_TRUE(help.exited && help.status == 0) << help.describe();
    std::string text = help.out;
    // The help text is wrapped, and where its lines break is not the point. With the newlines
    // turned into spaces the sentence can be searched in one piece.
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(
        text.find("A plugin that cannot be loaded leaves no picture: nothing is written, and the viewer ends "
                  "with status 2"),
        std::string::npos)
        << help.out;

    const std::string library = std::string(KELVO_BROKEN_PLUGIN_DIR) + "/libbrokennoentry.so";
    const runResult r =
        run({"--screenshot", path("shot.png"), "--after", "0", library, file("doc.txt", "text\n")});
    EXPECT_TRUE(r.exited && r.status == 2) << r.describe() << "\n" << r.err;
    EXPECT_EQ(r.err.find("pluginviewer: " + library + ": the plugin could not be loaded: "), 0u) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(access(path("shot.png").c_str(), F_OK), 0) << "a picture of a plugin that never ran";
}

// --- Plugins found in the plugin folders ------------------------------------

// A copy of a library in the scratch folder's FOLDER.
std::string copyLibrary(const std::string& dir, const std::string& folder, const std::string& name,
                        const std::string& from)
{
    (void)!system(
        ("mkdir -p '" + dir + "/" + folder + "' && cp '" + from + "' '" + dir + "/" + folder + "/" + name + "'")
            .c_str());
    // The command quotes the paths with single quotes, so none of them may contain one. `name` can
    // differ from the library's own file name, which is how two different plugins come to share a
    // name in the list test.
    return dir + "/" + folder + "/" + name;
}

// The libraries made to fail have a common prefix: noentry stands for libbrokennoentry.so.
std::string broken(const std::string& kind)
{
    return std::string(KELVO_BROKEN_PLUGIN_DIR) + "/libbroken" + kind + ".so";
}

// The line of the list that names `path`, and where it is.
size_t lineOf(const std::vector<std::string>& all, const std::string& path, std::string* line)
{
    // Both forms are compared with the whole path and the two characters behind it, so a path that
    // merely begins the same way does not match. The index lets the caller compare positions; when
    // nothing is found, npos is returned and *line stays as it was.
    for (size_t i = 0; i < all.size(); ++i) {
        // "PATH: " or "PATH (ARCHITECTURE): "
        if (all[i].compare(0, path.size() + 2, path + ": ") == 0 ||
            (all[i].compare(0, path.size() + 2, path + " (") == 0 && all[i].find("): ") != std::string::npos)) {
            *line = all[i];
            return i;
        }
    }
    return std::string::npos;
}

// The folders in the browsers' order, a crashing and a hanging plugin listed
// with their errors beside the others, and a second list that loads none.
TEST_F(Viewer, ListShowsEveryPluginOfTheFoldersInTheirOrder)
{
    // Four plugins in three folders and one more that must not show: it has the file name
    // libsample.so, which was already found in a folder that comes earlier. The crashing one is
    // copied after the sample but must be listed before it.
    const std::string first = copyLibrary(mDir, "first", "libsample.so", KELVO_SAMPLE_PLUGIN);
    const std::string crash = copyLibrary(mDir, "first", "libcrash.so", broken("mimecrash"));
    const std::string hang = copyLibrary(mDir, "second", "libhang.so", broken("valuehang"));
    const std::string hidden = copyLibrary(mDir, "second", "libsample.so", broken("mimemalformed"));
    const std::string own =
        copyLibrary(mDir, "home/.mozilla/plugins", "librecording.so", KELVO_RECORDING_PLUGIN);
    // HOME points into the scratch directory, so the plugins of whoever runs the tests do not get
    // into the list. The system's own folders are still searched, which is why lines are looked up
    // by path and not counted.
    const std::vector<std::string> env = {"MOZ_PLUGIN_PATH=" + path("first") + ":" + path("second"),
                                          "HOME=" + path("home")};
    const runResult r = run({"--list", "--trace", "--hang-timeout", kHang}, env);
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    const std::vector<std::string> out = lines(r.out);
    std::string sampleLine, crashLine, hangLine, ownLine, hiddenLine;
    const size_t sampleAt = lineOf(out, first, &sampleLine);
    const size_t crashAt = lineOf(out, crash, &crashLine);
    const size_t hangAt = lineOf(out, hang, &hangLine);
    const size_t ownAt = lineOf(out, own, &ownLine);
    EXPECT_EQ(lineOf(out, hidden, &hiddenLine), std::string::npos) << "a name already found is listed again";
    ASSERT_NE(sampleAt, std::string::npos) << r.out;
    ASSERT_NE(crashAt, std::string::npos) << r.out;
    ASSERT_NE(hangAt, std::string::npos) << r.out;
    ASSERT_NE(ownAt, std::string::npos) << r.out;
    // $MOZ_PLUGIN_PATH in its order, then ~/.mozilla/plugins, then the
    // system's folders and this installation's own.
    EXPECT_LT(crashAt, sampleAt) << "a folder's plugins in name order";
    EXPECT_LT(sampleAt, hangAt);
    EXPECT_LT(hangAt, ownAt);
    // Each line says which code the plugin is.
    auto head = [](const std::string& file) {
        // Reads the architecture from the file itself, so the expected line is right on any
        // machine and for a 32-bit build. A file that cannot be read fails here and not as a
        // puzzling difference of text.
        elfIdentity id;
        EXPECT_EQ(readElfIdentity(file, &id, nullptr), elfReadOk) << file;
        return file + " (" + architectureName(id) + "): ";
    };
    EXPECT_EQ(sampleLine, head(first) + "Kelvo sample plugin: text/plain, application/x-kelvo-sample");
    EXPECT_EQ(crashLine, head(crash) + "not usable: it crashed with SIGSEGV in NP_GetMIMEDescription");
    EXPECT_EQ(hangLine, head(hang) + "not usable: it did not return within " + kHang +
                            " s in NP_GetValue and was stopped");
    EXPECT_EQ(ownLine, head(own) + "(no name): application/x-kelvo-test, *");
    EXPECT_NE(r.err.find("plugin folders: " + path("first") + ", " + path("second") + ", " + path("home") +
                         "/.mozilla/plugins, /usr/lib/mozilla/plugins, /usr/lib/browser-plugins, "),
              std::string::npos)
        << r.err;
    // The cache lies in this test's scratch directory, so the first list can take nothing from it.
    EXPECT_NE(r.err.find(" 0 from the cache"), std::string::npos) << r.err;

    // Unchanged folders: everything from the cache, nothing loaded.
    const runResult again = run({"--list", "--trace", "--hang-timeout", kHang}, env);
    // The failures must be remembered along with the good plugins: were the hanging one loaded
    // again, each list would wait for the hang deadline. The output has to be the same to the
    // letter.
    ASSERT_TRUE(again.exited && again.status == 0) << again.describe() << "\n" << again.err;
    EXPECT_EQ(again.out, r.out);
    EXPECT_NE(again.err.find(", 0 loaded by the probe"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find(path("cache") + "/kelvo/plugins.cache"), std::string::npos) << again.err;

    // --plugin-path takes the place of the folders from the environment: only the one folder is
    // named in the result. The crashing plugin is in it, so the error object can be checked too.
    const runResult json = run({"--list", "--json", "--plugin-path", path("first")}, env);
    ASSERT_TRUE(json.exited && json.status == 0) << json.err;
    EXPECT_EQ(json.out.find("{\"folders\":[\"" + path("first") + "\"],\"plugins\":["), 0u) << json.out;
    EXPECT_NE(json.out.find("\"file\":\"" + first + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"name\":\"Kelvo sample plugin\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"usable\":false,\"error\":{\"problem\":\"crashed\""), std::string::npos)
        << json.out;
}

TEST_F(Viewer, InfoSaysWhatAPluginIs)
{
    const std::string sample = copyLibrary(mDir, "plugins", "libsample.so", KELVO_SAMPLE_PLUGIN);
    copyLibrary(mDir, "plugins", "libnoentry.so", broken("noentry"));
    const std::string folders = path("plugins");
    // By path, by file name and by a type it declares: the same table.
    for (const std::string& plugin :
         {sample, std::string("libsample.so"), std::string("application/x-kelvo-sample")}) {
        SCOPED_TRACE(plugin);
        const runResult r = run({"--info", "--plugin-path", folders, plugin});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        const std::vector<std::string> out = lines(r.out);
        // The checks below read up to element 7, so fewer lines have to stop the test here.
        ASSERT_GE(out.size(), 8u) << r.out;
        EXPECT_EQ(out[0], "Name:         Kelvo sample plugin");
        EXPECT_EQ(out[1].compare(0, 48, "Description:  Shows what the host hands a plugin"), 0) << out[1];
        // 14 is the width of the label column, and the 2 stands for the space and the bracket
        // after the path. Size and date follow and are not fixed, so only their wording is
        // checked.
        EXPECT_EQ(out[2].compare(0, 14 + sample.size() + 2, "File:         " + sample + " ("), 0) << out[2];
        EXPECT_NE(out[2].find(" bytes, modified "), std::string::npos) << out[2];
        EXPECT_EQ(out[4], "MIME types:   2");
        EXPECT_EQ(out[5], "  TYPE                        SUFFIXES  DESCRIPTION");
        EXPECT_EQ(out[6], "  text/plain                  txt       Plain text");
        EXPECT_EQ(out[7], "  application/x-kelvo-sample  ksample   Kelvo sample");
        EXPECT_EQ(r.err, "");
    }
    // With --json and a plain path no plugin folders are needed. The order of the types must be
    // the plugin's own.
    const runResult j = run({"--info", "--json", sample});
    ASSERT_TRUE(j.exited && j.status == 0) << j.err;
    EXPECT_NE(
        j.out.find("\"mimeTypes\":[{\"type\":\"text/plain\",\"suffixes\":[\"txt\"],\"description\":\"Plain "
                   "text\"},{\"type\":\"application/x-kelvo-sample\""),
        std::string::npos)
        << j.out;

    const struct {
        const char* name;
        std::vector<std::string> args;
        // The three ways to name a plugin fail in different words: a file that is no plugin gives
        // the load error, a name gives the folders that were searched, and a type says that none
        // declares it.
        std::string inError;
    } failures[] = {
        {"a library that is no plugin",
         {"--info", "--plugin-path", folders, "libnoentry.so"},
         "the plugin cannot be used: it has no NP_Initialize"},
        {"no plugin of that name",
         {"--info", "--plugin-path", folders, "libnone.so"},
         "libnone.so: no such file, and no plugin of that name in the plugin folders (" + folders + ")"},
        {"no plugin for that type",
         {"--info", "--plugin-path", folders, "application/x-none"},
         "no plugin in the plugin folders declares application/x-none"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        const runResult r = run(f.args);
        EXPECT_TRUE(r.exited && r.status == 2) << r.describe() << "\n" << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(f.inError), std::string::npos) << r.err;
    }
}

// No plugin given: the first in the folders for the document's type, or
// else for its suffix; a plugin's file name or a type also pick it.
TEST_F(Viewer, ThePluginIsFoundForTheDocument)
{
    const std::string sample = copyLibrary(mDir, "plugins", "libsample.so", KELVO_SAMPLE_PLUGIN);
    copyLibrary(mDir, "later", "libother.so", broken("garbageoutput")); // text/plain as well, found later
    const std::string folders = path("plugins") + ":" + path("later");
    const std::string text = file("doc.txt", "First line of the document\nsecond line\n");
    // Noise does not look like text, so the content cannot lead to the sample plugin. Only the
    // suffix or a given type can.
    const std::string binary = file("doc.ksample", noise(5000, 3));
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The trace line that tells how the plugin was chosen. The path in it shows which of the
        // folders won.
        std::string found;
    } cases[] = {
        {"by the type of its content", {text}, "the plugin for text/plain: " + sample},
        {"by the type given",
         {"--type", "application/x-kelvo-sample", binary},
         "the plugin for application/x-kelvo-sample: " + sample},
        {"by its suffix",
         {binary},
         "the plugin for the suffix .ksample: " + sample + ", which calls it application/x-kelvo-sample"},
        {"a plugin's file name", {"libsample.so", text}, "the plugin named libsample.so: " + sample},
        {"a type a plugin declares",
         {"application/x-kelvo-sample", text},
         "the plugin for application/x-kelvo-sample: " + sample},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "--trace", "--plugin-path", folders, "--screenshot", path("shot.png"), "--after",
            "300",     "--size",        kSize,   "--param",      "bgcolor=#2060c0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const runResult r = run(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.found), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("starting "), std::string::npos);
        // The newline after the path makes sure that this is the whole name of the plugin started
        // and not the beginning of another.
        EXPECT_NE(r.err.find(" for " + sample + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_GT(share(screenshot(), 0, 0, kWidth, kHeight, 0x2060c0), 0.6);
    }
    // A type given is not second-guessed by the suffix.
    const runResult none =
        run({"--screenshot", path("shot.png"), "--plugin-path", folders, "--type", "application/x-none", text});
    // The text document would have found the sample plugin by its content. A type given by hand
    // switches that search off, so an unknown one has to fail.
    EXPECT_TRUE(none.exited && none.status == 2) << none.describe() << "\n" << none.err;
    EXPECT_EQ(none.err, "pluginviewer: no plugin in the plugin folders declares application/x-none (" +
                            path("plugins") + ", " + path("later") + ")\n");
    // Content of no type anyone declares, and a suffix no one knows either.
    const std::string unknown = file("doc.unknown", noise(5000, 4));
    const runResult neither = run({"--screenshot", path("shot.png"), "--plugin-path", folders, unknown});
    EXPECT_TRUE(neither.exited && neither.status == 2) << neither.describe() << "\n" << neither.err;
    // The message names both things that were tried, the type found for the content and the
    // suffix, and then the folders in the order of the search.
    EXPECT_EQ(neither.err,
              "pluginviewer: no plugin in the plugin folders declares application/octet-stream or the "
              "suffix .unknown (" +
                  path("plugins") + ", " + path("later") + ")\n");
}

TEST_F(Viewer, ATypeThePluginDoesNotDeclareIsAWarning)
{
    const std::string doc = file("doc.txt", "text\n");
    // The warning and the error of --strict-type share these words. They differ in what surrounds
    // them and in whether the plugin runs.
    const std::string declared = "does not declare application/x-shockwave-flash; it declares text/plain, "
                                 "application/x-kelvo-sample";
    const runResult warned = run({"--type", "application/x-shockwave-flash", "--screenshot", path("shot.png"),
                                  "--after", "0", KELVO_SAMPLE_PLUGIN, doc});
    EXPECT_TRUE(warned.exited && warned.status == 0) << warned.describe() << "\n" << warned.err;
    EXPECT_NE(warned.err.find(std::string("pluginviewer: warning: ") + KELVO_SAMPLE_PLUGIN + " " + declared +
                              " (--type gives the document another type)\n"),
              std::string::npos)
        << warned.err;
    EXPECT_EQ(access(path("shot.png").c_str(), F_OK), 0) << "the plugin ran all the same";

    // The picture of the first run has to go, as the strict run is checked for not making one.
    unlink(path("shot.png").c_str());
    const runResult strict = run({"--strict-type", "--type", "application/x-shockwave-flash", "--screenshot",
                                  path("shot.png"), KELVO_SAMPLE_PLUGIN, doc});
    EXPECT_TRUE(strict.exited && strict.status == 2) << strict.describe() << "\n" << strict.err;
    EXPECT_EQ(strict.err, std::string("pluginviewer: ") + KELVO_SAMPLE_PLUGIN + " " + declared + "\n");
    EXPECT_NE(access(path("shot.png").c_str(), F_OK), 0);

    // A type it declares: not a word.
    const runResult fine = run(
        {"--type", "application/x-kelvo-sample", "--screenshot", path("shot.png"), KELVO_SAMPLE_PLUGIN, doc});
    EXPECT_TRUE(fine.exited && fine.status == 0) << fine.err;
    EXPECT_EQ(fine.err.find("declare"), std::string::npos) << fine.err;
}

// --- A host that crashes or hangs -------------------------------------------

// The host processes a --trace run started, in order.
std::vector<pid_t> hostPids(const std::string& err)
{
    // What follows the mark is the process number. It is read up to the first character that is no
    // digit. The line is there in --trace runs, so callers have to pass that option.
    static const char kMark[] = "plugin host runs as process ";
    std::vector<pid_t> pids;
    for (const std::string& line : lines(err)) {
        const size_t at = line.find(kMark);
        if (at != std::string::npos)
            pids.push_back(static_cast<pid_t>(atol(line.c_str() + at + strlen(kMark))));
    }
    return pids;
}

// Only ESRCH means that the process is gone; another error could mean that it exists but may not
// be signalled. An ended process that nobody has reaped still counts as there, so this also shows
// that the viewer cleans up after its host.
bool processGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits for the process to go. A host left behind would live on until its
// watchdog's minute is up, far past this deadline.
bool goesAway(pid_t pid)
{
    return eventually([pid] { return processGone(pid); }, 10000);
}

// The share of the plugin area (kWidth x kHeight at the top left of the
// viewer's window) that shows `rgb` now, read back from the X server. The
// viewer's window has a backing store, so other windows over it do not
// matter; -1 when it cannot be read.
double shownShare(Window window, uint32_t rgb)
{
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return -1;
    XColor c;
    // X takes 16 bits per colour part. Multiplying by 257 repeats the byte, so 0xff becomes 0xffff
    // and 0 stays 0, which covers the full range evenly.
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    double result = -1;
    // Asks the server for the pixel value of the colour, since the layout of a pixel depends on
    // the screen. If the colour or the image cannot be had, the result stays -1, which satisfies
    // neither "more than" nor "equal to 0".
    if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) {
        XImage* image = XGetImage(d, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (image) {
            unsigned long n = 0;
            for (unsigned y = 0; y < kHeight; ++y)
                for (unsigned x = 0; x < kWidth; ++x)
                    n += XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) == c.pixel;
            result = double(n) / (double(kWidth) * kHeight);
            XDestroyImage(image);
        }
    }
    XCloseDisplay(d);
    return result;
}

// What the viewer paints over the plugin area when the plugin has gone.
const uint32_t kMessageBackground = 0xf0d8d8;

TEST_F(Viewer, CrashInAScreenshotRunIsShownAndEndsTheViewer)
{
    const std::string doc = file("doc.bin", noise(300000, 9));
    // The crash comes at three stages: while the instance is made, when it gets its window, and in
    // the middle of the document. The result for the user has to be the same each time.
    for (const char* where : {"new", "setwindow", "write"}) {
        SCOPED_TRACE(where);
        const runResult r =
            run({"--trace", "--screenshot", path("shot.png"), "--size", kSize, "--param", "draw=00ff00",
                 "--param", std::string("crash_in=") + where, KELVO_RECORDING_PLUGIN, doc},
                crashingEnv());
        ASSERT_TRUE(r.finished);
        // Status 3 says that the plugin stopped, which keeps it apart from a failure to start, 2,
        // and from a picture taken too early, 4.
        EXPECT_TRUE(r.exited && r.status == 3) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find("pluginviewer: plugin crashed: SIGSEGV"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("a fresh plugin host"), std::string::npos) << "no restart without the user";
        const std::vector<pid_t> hosts = hostPids(r.err);
        ASSERT_EQ(hosts.size(), 1u) << r.err;
        EXPECT_TRUE(goesAway(hosts[0]));
        // The plugin's green window went with its host; the viewer's
        // message is there instead.
        const pngImage shot = screenshot();
        // The message covers the area with text on it, so the background is asked to fill only
        // half, but not one pixel of the plugin's green may be left.
        EXPECT_EQ(shot.countColour(0, 0, kWidth, kHeight, 0x00ff00), 0u);
        EXPECT_GT(share(shot, 0, 0, kWidth, kHeight, kMessageBackground), 0.5);
        EXPECT_GT(darkPixels(shot, 0, 0, kWidth, kHeight), 100u);
    }
}

TEST_F(Viewer, HangingPluginIsKilledAfterTheHangTimeout)
{
    const std::string doc = file("doc.bin", "abc");
    const struct {
        const char* where;
        const char* call;
    } cases[] = {{"new", "NPP_New"}, {"write", "NPP_Write"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        unlink(mLog.path().c_str());
        // --timeout is not the hang deadline: it would be far longer.
        const runResult r =
            run({"--trace", "--timeout", "600", "--hang-timeout", kHang, "--screenshot", path("shot.png"),
                 "--size", kSize, "--param", std::string("hang_in=") + c.where, KELVO_RECORDING_PLUGIN, doc},
                recordingEnv());
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exited && r.status == 3) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find("pluginviewer: plugin not responding"), std::string::npos) << r.err;
        // The option is in seconds and the message in milliseconds, so 5 becomes 5000.
        EXPECT_NE(r.err.find("no data from the host for " + std::to_string(kHangSeconds * 1000) + " ms"),
                  std::string::npos)
            << r.err;
        const std::vector<pid_t> hosts = hostPids(r.err);
        ASSERT_EQ(hosts.size(), 1u) << r.err;
        EXPECT_TRUE(goesAway(hosts[0])) << "the hung host was not killed and reaped";
        // The plugin logged the call and never came back from it. A second record would mean that
        // a fresh host was started and ran into the same hang.
        EXPECT_EQ(log().count(c.call), 1u);
        const pngImage shot = screenshot();
        EXPECT_GT(share(shot, 0, 0, kWidth, kHeight, kMessageBackground), 0.5);
        EXPECT_GT(darkPixels(shot, 0, 0, kWidth, kHeight), 100u);
    }
}

// The picture is taken; then, while the viewer ends the instance, the host
// crashes or hangs. The picture of what the plugin drew stays; the late end
// is reported and in the status.
TEST_F(Viewer, HostEndingAfterTheScreenshotKeepsThePicture)
{
    const std::string doc = file("doc.txt", "text\n");
    const struct {
        // Both cases use the same stage, the destruction of the instance. The viewer gets there
        // only after the screenshot, so the drawing is done and saved.
        const char* param;
        const char* said;
    } cases[] = {{"crash_in=destroy", "plugin crashed: SIGSEGV while the instance was destroyed"},
                 {"hang_in=destroy", "plugin not responding while the instance was destroyed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        unlink(path("shot.png").c_str());
        const runResult r =
            run({"--hang-timeout", kHang, "--screenshot", path("shot.png"), "--after", "0", "--size", kSize,
                 "--param", "draw=00ff00", "--param", c.param, KELVO_RECORDING_PLUGIN, doc},
                crashingEnv());
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.exited && r.status == 3) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the screenshot was taken before"), std::string::npos) << r.err;
        const pngImage shot = screenshot();
        // The earlier tests expect the message in the picture; here it must not be there, because
        // the plugin stopped only after the picture was taken.
        EXPECT_GT(share(shot, 0, 0, kWidth, kHeight, 0x00ff00), 0.9);
        EXPECT_EQ(shot.countColour(0, 0, kWidth, kHeight, kMessageBackground), 0u);
    }
}

// What a user does in the window: a click or a key press.
void sendInput(Window window, bool key)
{
    // Sends a made-up event straight to the viewer's window, so neither the pointer nor the
    // keyboard focus matters. The keycode is looked up for the space bar, as it depends on the
    // keyboard map.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent e = {};
    if (key) {
        e.xkey.type = KeyPress;
        e.xkey.window = window;
        e.xkey.root = DefaultRootWindow(display);
        e.xkey.keycode = XKeysymToKeycode(display, XK_space);
        e.xkey.same_screen = True;
    } else {
        e.xbutton.type = ButtonPress;
        e.xbutton.window = window;
        e.xbutton.root = DefaultRootWindow(display);
        e.xbutton.x = 10;
        e.xbutton.y = 10;
        e.xbutton.button = Button1;
        e.xbutton.same_screen = True;
    }
    // Unlike the close message this one has a real mask: it goes to the clients that have selected
    // such events on the window.
    XSendEvent(display, window, False, key ? KeyPressMask : ButtonPressMask, &e);
    XFlush(display);
    XCloseDisplay(display);
}

// A plugin that fails once: the window shows why and waits; a click or a
// key brings a fresh host with the same instance, window and document.
TEST_F(Viewer, StoppedPluginIsRestartedOnAClickOrAKey)
{
    const std::string content = noise(100000, 12);
    const std::string doc = file("doc.bin", content);
    const struct {
        const char* behaviour;
        bool key;
        const char* headline;
    } cases[] = {
        {"crash_in=setwindow", false, "plugin crashed: SIGSEGV"},
        {"crash_in=write", true, "plugin crashed: SIGSEGV"},
        {"hang_in=new", false, "plugin not responding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        unlink(mLog.path().c_str());
        // The mark makes the plugin fail once only: it is left on the first failure, and a host
        // that finds it runs through. One left from the case before would keep the first host from
        // failing at all.
        unlink(path("mark").c_str());
        start({"--print-window-id", "--trace", "--verbose", "--hang-timeout", kHang, "--size", kSize, "--type",
               "application/x-kelvo-test", "--param", "draw=00c000", "--param", c.behaviour, "--param",
               "crash_mark=" + path("mark"), KELVO_RECORDING_PLUGIN, doc},
              crashingEnv());
        Window window = 0;
        ASSERT_TRUE(eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", &window) == 1; },
                               kRunMs));
        // Said once the message is up and a click is taken.
        ASSERT_TRUE(
            eventually([&] { return mProcess->errors().find(c.headline) != std::string::npos; }, kRunMs))
            << mProcess->errors();
        const std::vector<pid_t> first = hostPids(mProcess->errors());
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(goesAway(first[0]));
        // The X server takes the plugin's window away when its host's
        // connection goes, in its own time.
        EXPECT_TRUE(eventually([&] { return shownShare(window, kMessageBackground) > 0.5; }, kRunMs))
            << shownShare(window, kMessageBackground);
        EXPECT_TRUE(eventually([&] { return shownShare(window, 0x00c000) == 0.0; }, kRunMs))
            << shownShare(window, 0x00c000);
        // Both hosts write to the same log. This count is where the second one's records begin,
        // and the later search and expectDelivered start from it, so writes from before the crash
        // do not count as delivered.
        const size_t firstSession = log().records().size();
        EXPECT_EQ(log().count("NPP_New"), 1u);

        sendInput(window, c.key);
        // None of the failures lets the first host reach the end of the document's stream. One
        // such record together with two hosts means that the fresh one has got the whole document.
        ASSERT_TRUE(eventually(
            [&] { return hostPids(mProcess->errors()).size() == 2 && log().count("NPP_DestroyStream") == 1; },
            kRunMs))
            << mProcess->errors();
        const std::vector<pid_t> hosts = hostPids(mProcess->errors());
        EXPECT_NE(hosts[1], hosts[0]);
        // The same instance again, in its window, with the whole document.
        const std::vector<logRecord> news = log().events("NPP_New");
        ASSERT_EQ(news.size(), 2u);
        // The fresh instance has to be made with the same type and the same parameters in the same
        // order, as if the first had never been.
        for (const char* field : {"mime", "argc", "argv0", "argv1", "argv2", "argv3", "argv4", "argv5"})
            EXPECT_EQ(news[1].text(field), news[0].text(field)) << field;
        const std::vector<logRecord> windows = log().events("NPP_SetWindow");
        ASSERT_GE(windows.size(), 1u);
        EXPECT_EQ(windows.back().num("width"), kWidth);
        EXPECT_EQ(windows.back().num("height"), kHeight);
        const std::vector<logRecord>& all = log().records();
        const auto offered = std::find_if(all.begin() + static_cast<long>(firstSession), all.end(),
                                          [](const logRecord& e) { return e.event == "NPP_NewStream"; });
        ASSERT_NE(offered, all.end()) << "the document was not offered again";
        EXPECT_EQ(offered->text("url"), "file://" + doc);
        expectDelivered(offered->num("stream"), content, 65536, -1, firstSession);
        EXPECT_EQ(log().events("NPP_DestroyStream").back().num("reason"), NPRES_DONE);
        // The plugin draws in the window again; the message has gone.
        EXPECT_TRUE(eventually([&] { return shownShare(window, 0x00c000) > 0.99; }, kRunMs))
            << shownShare(window, 0x00c000);

        closeWindow(window);
        const runResult r = finish();
        // The plugin was brought back and ended well, so the earlier failure does not show in the
        // status.
        EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        EXPECT_NE(r.err.find("plugin host exited with status 0"), std::string::npos) << r.err;
        EXPECT_TRUE(goesAway(hosts[1]));
    }
}

// There is no mark here, and no input is sent: the window is closed while it shows the message.
// The failure was not made good, so the status is 3, and only the first instance may be in the
// log.
TEST_F(Viewer, ClosingAStoppedPluginsWindowEndsWithStatus3)
{
    start({"--print-window-id", "--param", "crash_in=new", KELVO_RECORDING_PLUGIN}, crashingEnv());
    Window window = 0;
    ASSERT_TRUE(
        eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", &window) == 1; }, kRunMs));
    ASSERT_TRUE(
        eventually([&] { return mProcess->errors().find("plugin crashed") != std::string::npos; }, kRunMs));
    closeWindow(window);
    const runResult r = finish();
    EXPECT_TRUE(r.exited && r.status == 3) << r.describe() << "\n" << r.err;
    EXPECT_EQ(log().count("NPP_New"), 1u) << "closing is no request to restart";
}

// The stopped plugin's message, typed at for real: a modifier key alone
// (the first half of Control+Q) is no request to restart; the quit keys then
// end the viewer with the status of a plugin that was not brought back, and
// any other key still restarts it.
TEST_F(RealInput, ModifierKeysAloneDoNotRestartAStoppedPlugin)
{
    const struct {
        const char* name;
        // Keys pressed and let go one at a time before the real one. Each must leave the stopped
        // plugin as it is, although a press of an ordinary key restarts it.
        std::vector<KeySym> alone; // each pressed and released on its own first
        KeySym key;                // then this one
        KeySym held;               // held around it, or NoSymbol
        bool restarts;
    } cases[] = {
        {"Control alone, then Control+Q", {XK_Control_L}, XK_q, XK_Control_L, false},
        {"Shift, Alt and Control alone, then Control+W",
         {XK_Shift_L, XK_Alt_L, XK_Control_R},
         XK_w,
         XK_Control_L,
         false},
        {"Control alone, then a", {XK_Control_L}, XK_a, NoSymbol, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(mLog.path().c_str());
        unlink(path("mark").c_str());
        privateXServer x;
        ASSERT_TRUE(x.start()) << x.failure();
        Display* d = x.display();
        // It crashes once: a host started again for it would make the
        // instance and stay.
        std::vector<std::string> env = crashingEnv();
        // Added at the end of the crash environment, so that the viewer and its host run on the
        // private screen.
        env.push_back("DISPLAY=" + x.name());
        start({"--print-window-id", "--trace", "--size", kSize, "--param", "crash_in=new", "--param",
               "crash_mark=" + path("mark"), KELVO_RECORDING_PLUGIN},
              env);
        Window top = None;
        ASSERT_TRUE(
            eventually([&] { return sscanf(mProcess->output().c_str(), "window 0x%lx", &top) == 1; }, kRunMs))
            << mProcess->errors();
        ASSERT_TRUE(eventually(
            [&] { return mProcess->errors().find("plugin crashed: SIGSEGV") != std::string::npos; }, kRunMs))
            << mProcess->errors();
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        // With the plugin gone, the plugin area is the only child of the viewer's window, and the
        // keys are typed with the pointer over it.
        ASSERT_TRUE(XQueryTree(d, top, &root, &parent, &children, &n) && n == 1);
        const Window area = children[0];
        XFree(children);
        ASSERT_NO_FATAL_FAILURE(pointerTo(d, area, 50, 50));

        for (KeySym modifier : c.alone)
            ASSERT_NO_FATAL_FAILURE(pressKey(d, modifier));
        // The viewer has taken the keys in once it follows a resize made
        // after them: it gets its events in order.
        XWindowAttributes before;
        ASSERT_TRUE(XGetWindowAttributes(d, top, &before));
        XResizeWindow(d, top, static_cast<unsigned>(before.width) + 20, static_cast<unsigned>(before.height));
        XSync(d, False);
        ASSERT_TRUE(eventually(
            [&] {
                XWindowAttributes now;
                // The size of the area is what the viewer sets in answer to the resize, so a
                // change here shows that it has worked through its events up to that point.
                return XGetWindowAttributes(d, area, &now) && now.width == before.width + 20;
            },
            kRunMs))
            << "the viewer did not follow the resize\n"
            << mProcess->errors();

        // In the quit cases the Control key goes down again as part of this press, and the letter
        // must find the viewer still stopped.
        ASSERT_NO_FATAL_FAILURE(pressKey(d, c.key, c.held));
        if (c.restarts) {
            ASSERT_TRUE(eventually([&] { return log().count("NPP_New") == 2; }, kRunMs))
                << "the key did not restart the plugin\n"
                << mProcess->errors();
            closeWindowOn(x.name(), top);
            const runResult r = finish();
            EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
            // One host that crashed and one that was started by the key; a modifier that also
            // restarted the plugin would have added another.
            EXPECT_EQ(hostPids(r.err).size(), 2u) << r.err;
            continue;
        }
        const runResult r = finish();
        EXPECT_TRUE(r.exited && r.status == 3) << r.describe() << "\n" << r.err;
        EXPECT_EQ(log().count("NPP_New"), 1u) << "a modifier key restarted the plugin\n" << r.err;
        EXPECT_EQ(r.err.find("a fresh plugin host"), std::string::npos) << r.err;
    }
}

// --- Recording --------------------------------------------------------------

TEST_F(Viewer, RecordedSessionReplaysWithoutADifference)
{
    const std::string doc = file("doc.bin", noise(150000, 13));
    // Lies next to the document, because the first case asks for it by a relative name while the
    // window is being set.
    file("other.bin", noise(5000, 14));
    const struct {
        const char* name;
        std::vector<std::string> params;
        int status;
    } cases[] = {
        {"a whole session",
         {"on_new=uagent;getvalue:4", "on_setwindow=status:ready;geturlnotify:other.bin:~:7"},
         0},
        {"a crash while the document is written", {"crash_in=write"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string recording = path("session.rec");
        std::vector<std::string> args = {"--record", recording, "--trace", "--screenshot",    path("shot.png"),
                                         "--after",  "0",       "--param", "writeready=40000"};
        for (const std::string& p : c.params)
            args.insert(args.end(), {"--param", p});
        args.insert(args.end(), {KELVO_RECORDING_PLUGIN, doc});
        const runResult viewer = run(args, crashingEnv());
        ASSERT_TRUE(viewer.exited && viewer.status == c.status) << viewer.describe() << "\n" << viewer.err;

        // Every message of the trace, in both directions, is in the
        // recording, after the host's start and handshake.
        std::vector<recordedEntry> entries;
        std::string why;
        ASSERT_TRUE(messageRecorder::load(recording, &entries, &why)) << why;
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0].eventName, "start");
        EXPECT_EQ(entries[1].eventName, "handshake");
        size_t toHost = 0, fromHost = 0;
        long long last = 0;
        for (const recordedEntry& e : entries) {
            // Each comparison adds 1 or 0, so this counts the messages in each direction. Other
            // entries, such as the start and the end, count for neither.
            toHost += e.what == recordedEntry::toHost;
            fromHost += e.what == recordedEntry::fromHost;
            EXPECT_GE(e.timeMs, last) << "line " << e.line;
            last = e.timeMs;
        }
        size_t tracedTo = 0, tracedFrom = 0;
        for (const std::string& line : lines(viewer.err)) {
            // The 14 characters are the direction and the m that begins a message name. That keeps
            // other lines of the trace out of the count.
            tracedTo += line.compare(0, 14, "viewer->host m") == 0;
            tracedFrom += line.compare(0, 14, "host->viewer m") == 0;
        }
        // Guards the comparison below: two counts of zero would be equal as well.
        EXPECT_GE(tracedTo, 5u);
        EXPECT_EQ(toHost, tracedTo);
        EXPECT_EQ(fromHost, tracedFrom);
        EXPECT_EQ(entries.back().eventName, "end");

        std::unique_ptr<viewerProcess> replay(new viewerProcess(path("replay.out"), path("replay.err"),
                                                                KELVO_BINARY_DIR "/tools/replay/kelvoreplay"));
        // The same object is started twice, which works because a successful wait() has let go of
        // the first process. Both output files are emptied again by each start.
        ASSERT_TRUE(replay->start({recording, KELVO_RECORDING_PLUGIN}, crashingEnv(), "", mDir));
        runResult r;
        ASSERT_TRUE(replay->wait(kRunMs, &r));
        EXPECT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("no difference"), std::string::npos) << r.out;

        // The replay does compare: one byte of a reply changed is found.
        std::vector<std::string> text = lines(readFile(recording));
        for (std::string& line : text) {
            recordedEntry e;
            if (messageRecorder::parseLine(line, &e, &why) && e.what == recordedEntry::fromHost &&
                e.type == msgReturnValue && !e.payload.empty()) {
                // Changes the last character of the line to another hex digit, so the line can
                // still be read but the data differ. The first reply of the host that has data is
                // enough.
                line.back() = line.back() == '0' ? '1' : '0';
                break;
            }
        }
        std::string changed;
        for (const std::string& line : text)
            changed += line + "\n";
        writeFile(recording, changed);
        ASSERT_TRUE(replay->start({recording, KELVO_RECORDING_PLUGIN}, crashingEnv(), "", mDir));
        ASSERT_TRUE(replay->wait(kRunMs, &r));
        // Status 1 means that a difference was found. Without this second run a replay that
        // compared nothing would pass the first check.
        EXPECT_TRUE(r.exited && r.status == 1) << r.describe() << "\n" << r.out << r.err;
    }
}

// --- Which host ------------------------------------------------------------

// The viewer starts the host built for the plugin's code: this program's
// build's host for this build's plugins, the 32-bit one for 32-bit plugins.
TEST_F(Viewer, HostIsTheOneBuiltForThePluginsCode)
{
    const std::string doc = file("doc.txt", "which host?\n");
    for (const char* plugin : {KELVO_SAMPLE_PLUGIN, KELVO_RECORDING_PLUGIN}) {
        SCOPED_TRACE(plugin);
        const runResult r =
            run({"--trace", "--screenshot", path("shot.png"), "--after", "0", plugin, doc}, recordingEnv());
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
        // The trace names the host program and the plugin in one line. Here it has to be this
        // build's own host for both plugins.
        EXPECT_NE(r.err.find(std::string("starting " KELVO_HOST_PATH " for ") + plugin), std::string::npos)
            << r.err;
    }
}

// --- Trace ----------------------------------------------------------------

TEST_F(Viewer, TraceShowsBothDirectionsDecoded)
{
    const std::string doc = file("doc.txt", "Hello, trace!\n");
    const runResult r = run({"--trace", "--screenshot", path("shot.png"), "--after", "0", "--param",
                             "on_new=uagent", "--user-agent", "UA/3", KELVO_RECORDING_PLUGIN, doc},
                            recordingEnv());
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe() << "\n" << r.err;
    // In the order in which they must appear. The user agent is asked for while NPP_New is still
    // running, so that question and its answer stand between the request for the instance and its
    // result, and both sides use id 0 at the same time.
    const char* const expected[] = {
        "viewer->host msgNppNew id=0 mode=1 instance=1 argc=5 saved=0 type=\"text/plain\"",
        "host->viewer msgNpnUserAgent id=0 instance=1",
        "viewer->host msgReturnValue id=0 re msgNpnUserAgent text=\"UA/3\"",
        "host->viewer msgReturnValue id=0 re msgNppNew result=0 (made)",
        "viewer->host msgNppSetWindow id=1 instance=1 window=0x",
        "viewer->host msgNppWrite id=",
        "count=14 data=14:\"Hello, trace!\\n\"",
        "viewer->host msgNppDestroyStream id=",
        "reason=0 (done)",
        "viewer->host msgNppDestroy id=",
        "viewer->host msgQuit id=",
    };
    size_t at = 0;
    for (const char* part : expected) {
        const size_t found = r.err.find(part, at);
        ASSERT_NE(found, std::string::npos) << "\"" << part << "\" not in order in\n" << r.err;
        // The next search starts at this hit and not behind it, so a part may lie on the same
        // line, as the count and the data do after the write's name. Lines between the parts are
        // allowed.
        at = found;
    }
}

} // namespace
