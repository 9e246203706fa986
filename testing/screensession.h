// A host with one plugin on an X server of the test's own, and a mapped
// window there that stands for the browser's: instances are given it as
// their window, and the user's pointer and keys reach it through XTest.
#ifndef KELVO_TESTING_SCREENSESSION_H
#define KELVO_TESTING_SCREENSESSION_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "testing/hostsession.h"
#include "testing/privatexserver.h"

namespace kelvo {

class screenSession {
public:
    // How long each wait of the session may take.
    static const int kWaitMs = 20000;

    // Starts the server and the host for `plugin`, then maps the browser's
    // window, width x height at the top left of the screen, selecting
    // `events` on it for the test to read.
    ::testing::AssertionResult start(const std::string& plugin, unsigned width, unsigned height,
                                     long events = NoEventMask);
    ::testing::AssertionResult create(uint16_t id, std::vector<embedParameter> parameters);
    // The browser's window for instance `id`, at the size given; the
    // plugin's part lies at its top left.
    ::testing::AssertionResult giveWindow(uint16_t id, uint32_t width, uint32_t height);
    // Serves the host until `done` holds for the plugin's log read again; a
    // failure lists the log.
    ::testing::AssertionResult until(const std::function<bool(recordingLog&)>& done, const char* what);

    // The pointer over (x, y) of the browser's window.
    void pointerTo(int x, int y);
    void click();
    void clickAt(int x, int y);
    void press(KeySym keysym, bool shift = false);

    Display* display() { return mServer.display(); }
    Window browser() const { return mBrowser; }
    browserConnection& connection() { return mSession.connection(); }
    hostSession& session() { return mSession; }
    recordingLog& log() { return mSession.log(); }

private:
    privateXServer mServer;
    hostSession mSession;
    Window mBrowser = None;
};

} // namespace kelvo

#endif
