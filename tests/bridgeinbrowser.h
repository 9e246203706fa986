// What the tests of the bridge in a real QtWebKit browser share
// (testing/bridgebrowser), on an X server of the test's own: a scratch home
// with bridges installed by kelvo-bridge as a user would (into
// ~/.mozilla/plugins), pages with embeds, real input through XTest, pixels
// read back from the screen.
#ifndef KELVO_TESTS_BRIDGEINBROWSER_H
#define KELVO_TESTS_BRIDGEINBROWSER_H

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"
#include "testing/webkitbrowser.h"

namespace kelvo {
namespace bridgetest {

const unsigned long kGreen = 0x30a050; // the first embed's bgcolor
const unsigned long kBlue = 0x3050c0;  // the second one's
const unsigned long kFault = 0xf4d8d0; // the bridge's area for a host that ended
const char kHost[] = "kelvomotifwrapper";

// Checks `done` until it holds or `ms` pass.
inline bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    return eventually(done, ms);
}

struct box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Runs a program to its end; its exit status, and its output in *out.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        out->append(chunk, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class bridgeInBrowser : public ::testing::Test {
protected:
    // The scratch home and the X server, without any bridge installed.
    void prepare()
    {
        ASSERT_TRUE(mHome.made());
        ASSERT_TRUE(mX.start()) << mX.failure();
        mkdir(mHome.path("run").c_str(), 0700);
    }

    void SetUp() override
    {
        prepare();
        if (HasFatalFailure())
            return;
        std::string out;
        ASSERT_EQ(
            run({KELVO_BRIDGE_TOOL, "install", KELVO_NATIVE_SAMPLE_PLUGIN}, {"HOME=" + mHome.path()}, &out), 0)
            << out;
        std::ofstream(mHome.path("doc.ksample")) << "a document for the bridge\n";
        std::ofstream(mHome.path("blank.html")) << "<html><body>nothing here</body></html>\n";
    }

    // `extra`: more of the browser's environment (which its hosts get).
    void startBrowser(const std::vector<std::string>& extra = {})
    {
        std::string why;
        std::vector<std::string> env{
            "DISPLAY=" + mX.name(), "HOME=" + mHome.path(), "XDG_CACHE_HOME=" + mHome.path("cache"),
            "XDG_DATA_HOME=" + mHome.path("data"), "XDG_RUNTIME_DIR=" + mHome.path("run")};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mBrowser.start(env, &why)) << why;
    }

    // A bridge for `plugin` in the default folder.
    void install(const std::string& plugin)
    {
        std::string out;
        ASSERT_EQ(run({KELVO_BRIDGE_TOOL, "install", plugin}, {"HOME=" + mHome.path()}, &out), 0) << out;
    }

    // A page of `body` in the scratch home; its URL.
    std::string pageOf(const std::string& body)
    {
        const std::string path = mHome.path("page" + std::to_string(mPages++) + ".html");
        std::ofstream(path) << "<html><body style=\"margin:0\">" << body << "</body></html>\n";
        return "file://" + path;
    }

    // A page with one embed per colour, ids e0, e1, ..., and a text field.
    std::string page(const std::vector<unsigned long>& colours, int width = 300, int height = 200)
    {
        const std::string path = mHome.path("page" + std::to_string(mPages++) + ".html");
        std::ofstream html(path);
        html << "<html><body style=\"margin:0\">";
        for (size_t i = 0; i < colours.size(); ++i) {
            char colour[16];
            snprintf(colour, sizeof colour, "#%06lx", colours[i]);
            html << "<embed id=e" << i
                 << " type=\"application/x-kelvo-sample\" src=\"doc.ksample\" width=" << width
                 << " height=" << height << " bgcolor=\"" << colour << "\">";
        }
        html << "<br><input id=field style=\"width:200px;height:30px\"></body></html>\n";
        return "file://" + path;
    }

    void load(const std::string& url) { ASSERT_EQ(mBrowser.ask("load " + url), "loaded ok"); }

    box rect(const std::string& id)
    {
        std::istringstream in(mBrowser.ask("rect " + id));
        std::string word;
        box b;
        in >> word >> b.x >> b.y >> b.width >> b.height;
        return b;
    }

    // The share of the box's pixels on the screen that have colour rgb.
    double share(const box& b, unsigned long rgb)
    {
        Display* d = mX.display();
        XImage* image = XGetImage(d, DefaultRootWindow(d), b.x, b.y, unsigned(b.width), unsigned(b.height),
                                  AllPlanes, ZPixmap);
        if (!image)
            return 0;
        long same = 0;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x)
                same += (XGetPixel(image, x, y) & 0xffffff) == rgb;
        XDestroyImage(image);
        return double(same) / (double(b.width) * b.height);
    }

    // The plugin's drawing is there: mostly its background, with its text.
    bool shows(const box& b, unsigned long rgb)
    {
        const double s = share(b, rgb);
        return s > 0.6 && s < 0.99;
    }

    void click(int x, int y)
    {
        Display* d = mX.display();
        XTestFakeMotionEvent(d, -1, x, y, 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
    }

    void key(KeySym sym)
    {
        Display* d = mX.display();
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
    }

    std::string status() { return mBrowser.ask("status"); }
    // What a failed look at the area saw.
    std::string seenIn(const box& b, unsigned long rgb)
    {
        return "share " + std::to_string(share(b, rgb)) + ", the bridge's " + std::to_string(share(b, kFault)) +
               "; " + status();
    }
    bool statusHas(const std::string& text) { return status().find(text) != std::string::npos; }
    std::string field() { return mBrowser.ask("js document.getElementById('field').value"); }
    std::vector<pid_t> hosts() { return mBrowser.children(kHost); }

    scratchDirectory mHome{"kelvo-bridge"};
    privateXServer mX;
    webkitBrowser mBrowser;
    int mPages = 0;
};

// The bridge to the recording plugin, which keeps its log in the home folder.
class bridgeToRecordingPlugin : public bridgeInBrowser {
protected:
    void SetUp() override
    {
        bridgeInBrowser::SetUp();
        install(KELVO_RECORDING_PLUGIN);
    }
    std::string logPath() { return mHome.path("record.log"); }
    std::string log() { return readFile(logPath()); }
    void start() { startBrowser({"KELVO_RECORD_LOG=" + logPath()}); }
};

} // namespace bridgetest
} // namespace kelvo

#endif
