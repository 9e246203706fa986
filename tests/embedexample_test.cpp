// The client library as a browser team gets it: this build tree installed
// into a scratch prefix, examples/embed built against that prefix alone (a
// CMake project of its own with find_package, and g++ with pkg-config), and
// each build run on an X server of the test's own with the installed host
// and sample plugin: it must draw, serve the plugin's URL requests from disk
// and show the host's crash.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clientbase/monotonicclock.h"
#include "testing/eventually.h"
#include "testing/filecontents.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"

using namespace kelvo;

namespace {

// The example as a child process, its standard output and error read as
// they come.
class runningExample {
public:
    bool start(const std::vector<std::string>& argv, const std::string& display,
               const std::vector<std::string>& environment = {})
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            setenv("DISPLAY", display.c_str(), 1);
            for (const std::string& e : environment)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        mOut = out[0];
        fcntl(mOut, F_SETFL, O_NONBLOCK);
        return mPid > 0;
    }
    ~runningExample()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            close(mOut);
    }
    // Waits up to timeoutMs for `text` in the output; true when it came.
    bool waitFor(const std::string& text, int timeoutMs = 20000)
    {
        const long long end = nowMs() + timeoutMs;
        while (mText.find(text) == std::string::npos && nowMs() < end) {
            pollfd p{mOut, POLLIN, 0};
            poll(&p, 1, 50);
            char buffer[4096];
            const ssize_t n = read(mOut, buffer, sizeof buffer);
            if (n > 0)
                mText.append(buffer, n);
        }
        return mText.find(text) != std::string::npos;
    }
    // The exit status, or -1 when it has not exited within timeoutMs.
    int wait(int timeoutMs)
    {
        int status = 0;
        if (!eventually([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, timeoutMs))
            return -1;
        mPid = -1;
        waitFor("\x01", 0); // what is left of the output
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What follows `label` on its line.
    std::string after(const std::string& label) const
    {
        const size_t at = mText.find(label);
        return at == std::string::npos
                   ? ""
                   : mText.substr(at + label.size(), mText.find('\n', at) - at - label.size());
    }
    const std::string& text() const { return mText; }

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mText;
};

// The share of a window's pixels that have the colour 0xRRGGBB.
double shareOfColour(Display* d, Window w, unsigned long rgb)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
        return 0;
    XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long same = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            same += (XGetPixel(image, x, y) & 0xffffff) == rgb;
    XDestroyImage(image);
    return double(same) / (a.width * a.height);
}

// Waits for the share of the colour to pass `above` (or, when negative, to
// fall under -above); the last share seen.
double waitForShare(Display* d, Window w, unsigned long rgb, double above, int timeoutMs = 20000)
{
    // The drawing is another program's, of which the server tells this
    // connection nothing: the picture is looked at again and again.
    double share = 0;
    eventually(
        [&] {
            share = shareOfColour(d, w, rgb);
            return above >= 0 ? share > above : share < -above;
        },
        timeoutMs);
    return share;
}

// Whether `text`, drawn in the server's default font in black on white, is
// somewhere in the window: the text is drawn into a pixmap of its own and
// looked for pixel by pixel (core fonts have no kerning, so a word looks the
// same inside a longer line).
bool showsText(Display* d, Window w, const std::string& text)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
        return false;
    const int screen = DefaultScreen(d);
    GC gc = XCreateGC(d, RootWindow(d, screen), 0, nullptr);
    XFontStruct* font = XQueryFont(d, XGContextFromGC(gc));
    if (!font) {
        XFreeGC(d, gc);
        return false;
    }
    const int tw = XTextWidth(font, text.c_str(), text.size()), th = font->ascent + font->descent;
    const Pixmap p = XCreatePixmap(d, RootWindow(d, screen), tw, th, DefaultDepth(d, screen));
    XSetForeground(d, gc, WhitePixel(d, screen));
    XFillRectangle(d, p, gc, 0, 0, tw, th);
    XSetForeground(d, gc, BlackPixel(d, screen));
    XDrawString(d, p, gc, 0, font->ascent, text.c_str(), text.size());
    XImage* want = XGetImage(d, p, 0, 0, tw, th, AllPlanes, ZPixmap);
    XImage* have = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    XFreePixmap(d, p);
    XFreeGC(d, gc);
    XFreeFontInfo(nullptr, font, 1);
    bool found = false;
    if (want && have) {
        auto ink = [](XImage* i, int x, int y) { return (XGetPixel(i, x, y) & 0xffffff) != 0xffffff; };
        for (int y = 0; y + th <= a.height && !found; ++y)
            for (int x = 0; x + tw <= a.width && !found; ++x) {
                bool same = true;
                for (int ty = 0; ty < th && same; ++ty)
                    for (int tx = 0; tx < tw && same; ++tx)
                        same = ink(have, x + tx, y + ty) == ink(want, tx, ty);
                found = same;
            }
    }
    if (want)
        XDestroyImage(want);
    if (have)
        XDestroyImage(have);
    return found;
}

// Waits up to timeoutMs for `text` to be drawn in the window.
bool waitForText(Display* d, Window w, const std::string& text, int timeoutMs = 20000)
{
    return eventually([&] { return showsText(d, w, text); }, timeoutMs);
}

// What a window manager sends when the user closes the window.
void closeWindow(Display* d, Window w)
{
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSendEvent(d, w, False, NoEventMask, &close);
    XFlush(d);
}

enum class buildKind { cmake, cmakeStatic, pkgConfig };

struct buildCase {
    const char* name;
    buildKind kind;
};

void PrintTo(const buildCase& c, std::ostream* out)
{
    *out << c.name;
}

class EmbedExample : public ::testing::TestWithParam<buildCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mScratch.made());
        mDir = mScratch.path();
        mPrefix = mDir + "/prefix";
        ASSERT_EQ(shell("cmake --install '" KELVO_BINARY_DIR "' --prefix '" + mPrefix + "'", "install.log"), 0)
            << readFile(path("install.log"));
        mLib = mPrefix + "/" KELVO_INSTALL_LIBDIR;
        std::ofstream(path("document.txt")) << "The document the example streams first.\n";
        std::ofstream(path("linked.txt")) << "What the plugin asked for: a file beside the document.\n";
    }
    std::string path(const std::string& name) const { return mDir + "/" + name; }
    int shell(const std::string& command, const std::string& log)
    {
        const int r = system((command + " >'" + path(log) + "' 2>&1").c_str());
        return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    }

    // Builds the example against the prefix only; the program's path, or
    // empty with a failure.
    std::string build(buildKind kind)
    {
        const std::string source = KELVO_SOURCE_DIR "/examples/embed";
        const std::string flags = KELVO_EXAMPLE_FLAGS;
        if (kind == buildKind::pkgConfig) {
            const std::string pc = "PKG_CONFIG_PATH='" + mLib + "/pkgconfig' pkg-config";
            const std::string command =
                KELVO_CXX_COMPILER " -std=c++17 -Wall -Wextra " + flags + " '" + source + "/embed.cpp' -o '" +
                path("embed-pc") + "' $(" + pc + " --cflags --libs kelvo-pluginhost) -lX11 -Wl,-rpath,'" +
                mLib + "' -DKELVO_HOST=\"\\\"$(" + pc + " --variable=hostpath kelvo-pluginhost)\\\"\"";
            if (shell(command, "pc.log") != 0) {
                ADD_FAILURE() << command << "\n" << readFile(path("pc.log"));
                return "";
            }
            return path("embed-pc");
        }
        const std::string tree = path(kind == buildKind::cmake ? "build-cmake" : "build-static");
        const std::string configure =
            "cmake -S '" + source + "' -B '" + tree + "' -DCMAKE_PREFIX_PATH='" + mPrefix +
            "' -DCMAKE_CXX_COMPILER=" KELVO_CXX_COMPILER " -DCMAKE_CXX_FLAGS='" + flags +
            "' -DEMBED_STATIC=" + (kind == buildKind::cmakeStatic ? "ON" : "OFF");
        if (shell(configure, "configure.log") != 0 || shell("cmake --build '" + tree + "'", "build.log") != 0) {
            ADD_FAILURE() << readFile(path("configure.log")) << readFile(path("build.log"));
            return "";
        }
        return tree + "/embed";
    }

    scratchDirectory mScratch{"embedexample"};
    std::string mDir;
    std::string mPrefix;
    std::string mLib;
};

// Installed headers include one another by their installed names and bring
// in nothing of the host or of Motif: each compiles alone with the prefix's
// include directory and nothing else.
// A program that says nothing of the language standard gets C++17 from the
// library, through pkg-config and through the CMake target alike: clang's
// default is older, and the headers use std::optional.
TEST(EmbedExampleHeaders, AProgramWithoutAStandardFlagBuildsWithClang)
{
    if (system("command -v clang++ >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no clang++";
    scratchDirectory scratch("embedstandard");
    ASSERT_TRUE(scratch.made());
    const std::string dir = scratch.path(), prefix = dir + "/prefix", log = dir + "/build.log";
    ASSERT_EQ(system(("cmake --install '" KELVO_BINARY_DIR "' --prefix '" + prefix + "' >/dev/null").c_str()),
              0);
    std::ofstream(dir + "/main.cpp")
        << "#include <kelvo/kelvo.h>\n"
           "int main() { kelvo::pluginHost host; return host.started() ? 1 : 0; }\n";
    std::ofstream(dir + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.16)\n"
                                              "project(consumer LANGUAGES CXX)\n"
                                              "find_package(KelvoPluginHost REQUIRED)\n"
                                              "add_executable(consumer main.cpp)\n"
                                              "target_link_libraries(consumer PRIVATE Kelvo::PluginHost)\n";
    const std::string pc = "PKG_CONFIG_PATH='" + prefix + "/" KELVO_INSTALL_LIBDIR "/pkgconfig' pkg-config";
    const struct {
        const char* name;
        std::string command;
    } builds[] = {
        {"pkg-config", "clang++ '" + dir + "/main.cpp' -o '" + dir + "/consumer-pc' $(" + pc +
                           " --cflags --libs kelvo-pluginhost)"},
        {"find_package", "cmake -S '" + dir + "' -B '" + dir +
                             "/tree' -DCMAKE_CXX_COMPILER=clang++ "
                             "-DCMAKE_PREFIX_PATH='" +
                             prefix + "' && cmake --build '" + dir + "/tree'"},
    };
    for (const auto& b : builds) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(system(("(" + b.command + ") >'" + log + "' 2>&1").c_str()), 0) << readFile(log);
    }
}

// Built against the prefix, the example links the installed library, draws
// the plugin in its window, serves the plugin's URL request (a click on the
// sample plugin follows its href) from disk, and ends when its window is
// closed.
TEST_P(EmbedExample, BuiltAgainstThePrefixItDrawsServesAndCloses)
{
    const std::string program = build(GetParam().kind);
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(shell("readelf -d '" + program + "'", "readelf.log"), 0);
    const bool linksShared =
        readFile(path("readelf.log")).find("[libkelvopluginhost.so.0]") != std::string::npos;
    EXPECT_EQ(linksShared, GetParam().kind != buildKind::cmakeStatic) << readFile(path("readelf.log"));

    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    runningExample example;
    ASSERT_TRUE(
        example.start({program, "--seconds", "120", "--param", "bgcolor=#40a040", "--param", "href=linked.txt",
                       mPrefix + "/" KELVO_INSTALL_PLUGINDIR "/libkelvosampleplugin.so", path("document.txt")},
                      x.name()));
    ASSERT_TRUE(example.waitFor("host process ")) << example.text();
    const Window window = strtoul(example.after("window ").c_str(), nullptr, 16);
    ASSERT_NE(window, 0u) << example.text();
    EXPECT_GT(waitForShare(x.display(), window, 0x40a040, 0.6), 0.6) << "the plugin did not draw\n"
                                                                     << example.text();
    const std::string document = "streamed file://" + path("document.txt") + ": " +
                                 std::to_string(readFile(path("document.txt")).size()) + " bytes";
    EXPECT_TRUE(example.waitFor(document)) << example.text();

    XTestFakeMotionEvent(x.display(), DefaultScreen(x.display()), 200, 150, CurrentTime);
    XTestFakeButtonEvent(x.display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(x.display(), 1, False, CurrentTime);
    XFlush(x.display());
    EXPECT_TRUE(example.waitFor("streamed linked.txt: " + std::to_string(readFile(path("linked.txt")).size()) +
                                " bytes"))
        << example.text();

    closeWindow(x.display(), window);
    EXPECT_EQ(example.wait(10000), 0) << example.text();
}

// A host that crashes: the example says so on standard error and in its
// window, where the plugin was, and its exit status says so.
TEST_P(EmbedExample, ShowsTheReportWhenTheHostCrashes)
{
    const std::string program = build(GetParam().kind);
    ASSERT_FALSE(program.empty());
    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    runningExample example;
    // A sanitizer build's host would catch the signal and exit instead.
    const char* asan = getenv("ASAN_OPTIONS");
    ASSERT_TRUE(
        example.start({program, "--seconds", "120", "--param", "bgcolor=#40a040",
                       mPrefix + "/" KELVO_INSTALL_PLUGINDIR "/libkelvosampleplugin.so", path("document.txt")},
                      x.name(), {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0"}));
    ASSERT_TRUE(example.waitFor("host process ")) << example.text();
    const Window window = strtoul(example.after("window ").c_str(), nullptr, 16);
    ASSERT_GT(waitForShare(x.display(), window, 0x40a040, 0.6), 0.6) << example.text();
    const pid_t host = atoi(example.after("host process ").c_str());
    ASSERT_GT(host, 0) << example.text();
    ASSERT_EQ(kill(host, SIGSEGV), 0);

    EXPECT_TRUE(example.waitFor("embed: the plugin host ended: ")) << example.text();
    EXPECT_NE(example.after("the plugin host ended: ").find("SIGSEGV"), std::string::npos) << example.text();
    // The plugin's window went with its host; the whole report, down to the
    // signal at its end, is drawn on the example's own white background (it
    // comes on a later turn of the example's loop than the line it prints).
    EXPECT_LT(waitForShare(x.display(), window, 0x40a040, -0.01), 0.01) << "the plugin is still shown";
    EXPECT_TRUE(waitForText(x.display(), window, "SIGSEGV"))
        << "the report in the window does not name the signal";
    EXPECT_TRUE(waitForText(x.display(), window, "the host closed the connection"))
        << "no report drawn in the window";
    EXPECT_GT(shareOfColour(x.display(), window, 0xffffff), 0.5);
    EXPECT_EQ(example.wait(0), -1) << "the example ended with its host:\n" << example.text();
    closeWindow(x.display(), window);
    EXPECT_EQ(example.wait(10000), 3) << example.text();
}

const buildCase kBuilds[] = {
    {"FindPackage", buildKind::cmake},
    {"FindPackageStatic", buildKind::cmakeStatic},
    {"PkgConfig", buildKind::pkgConfig},
};
INSTANTIATE_TEST_SUITE_P(Builds, EmbedExample, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<buildCase>& info) { return info.param.name; });

} // namespace
