// --screenshot: when the picture of the viewer's window is taken and how.
// Once everything has been delivered and whatever the plugin asked for has
// been answered, --after later, and once the host has done its drawing
// (its main thread sleeps through X round trips of ours), or else at
// --timeout with a warning. A window that other windows cover is tried
// again a number of times before the picture is given up.
#ifndef KELVO_VIEWER_SCREENSHOTTAKER_H
#define KELVO_VIEWER_SCREENSHOTTAKER_H

#include <functional>
#include <string>

#include "viewer/hostlink.h"
#include "viewer/viewerwindow.h"

namespace kelvo {

class screenshotTaker {
public:
    // An empty path: no screenshot is wanted.
    screenshotTaker(const std::string& path, int delayMs, int timeoutMs, viewerWindow& window, hostLink& link);
    screenshotTaker(const screenshotTaker&) = delete;
    screenshotTaker& operator=(const screenshotTaker&) = delete;

    bool wanted() const { return !mPath.empty(); }

    enum class outcome {
        pending,
        written,
        // Taken while the plugin still had data coming or was still drawing.
        writtenEarly,
        failed,
    };
    // One pass of the viewer's loop, at `now`; windowGivenAt is when the
    // instance got its window (-1: not yet), settled whether nothing is
    // left to deliver or answer.
    outcome step(long long now, long long windowGivenAt, const std::function<bool()>& settled);
    // When step wants to run again at the latest; -1: no time set.
    long long dueAt() const { return mShotAt; }
    bool written() const { return mWritten; }

    // The host has ended before the picture was taken: the picture of what
    // the window shows now, `message` put back after each try the window
    // was covered.
    void takeAfterHostEnd(const std::string& message);

private:
    enum class attempt { written, covered, notCaptured, notSaved };
    // One try at capturing and writing the picture; covered while tries
    // remain, then notCaptured.
    attempt tryOnce(std::string* why);
    // The host has handled everything it was given and its drawing has
    // reached the X server. True when that cannot be seen.
    bool hostDoneDrawing();
    // Bytes from the host wait to be read.
    bool hostHasSpoken();

    std::string mPath;
    int mDelayMs;
    int mTimeoutMs;
    viewerWindow& mWindow;
    hostLink& mLink;
    long long mShotAt;
    int mTries;
    bool mEarly;
    bool mWritten;
};

} // namespace kelvo

#endif
