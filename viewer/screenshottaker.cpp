#include "viewer/screenshottaker.h"

#include <poll.h>
#include <time.h>

#include "clientbase/monotonicclock.h"
#include "viewer/hostactivity.h"
#include "viewer/pngimage.h"
#include "viewer/viewersay.h"

namespace kelvo {

namespace {

const int kCoveredRetryMs = 150;
const int kCoveredTries = 40;
// How often a screenshot looks again whether the host has done its drawing.
const int kDrawingRetryMs = 10;
// X round trips of ours during which a host that has done its drawing stays
// asleep: the server serves the requests of other clients that wait while
// it answers ours.
const int kDrawingSyncs = 3;

void sleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

screenshotTaker::screenshotTaker(const std::string& path, int delayMs, int timeoutMs, viewerWindow& window,
                                 hostLink& link)
    : mPath(path), mDelayMs(delayMs), mTimeoutMs(timeoutMs), mWindow(window), mLink(link), mShotAt(-1),
      mTries(0), mEarly(false), mWritten(false)
{
}

screenshotTaker::attempt screenshotTaker::tryOnce(std::string* why)
{
    pngImage picture;
    const viewerWindow::captureResult result = mWindow.capture(&picture, why);
    if (result == viewerWindow::captureResult::covered && ++mTries < kCoveredTries)
        return attempt::covered;
    if (result != viewerWindow::captureResult::captured)
        return attempt::notCaptured;
    if (!picture.save(mPath, why))
        return attempt::notSaved;
    mWritten = true;
    return attempt::written;
}

screenshotTaker::outcome screenshotTaker::step(long long now, long long windowGivenAt,
                                               const std::function<bool()>& settled)
{
    if (mShotAt < 0) {
        // A plugin that is never done (one that takes no data, say) gets
        // its picture all the same, once a reply would have timed out.
        if (windowGivenAt >= 0 && now - windowGivenAt > mTimeoutMs) {
            viewerSay("screenshot: taken before everything was delivered");
            mEarly = true;
            mShotAt = now;
            return outcome::pending;
        }
        if (!settled())
            return outcome::pending;
        // Everything sent so far has reached the plugin, and whatever it
        // asked for meanwhile has been answered.
        if (mLink.call([](browserConnection& c) { return c.roundTrip(); }) != callStatus::ok || !settled())
            return outcome::pending;
        mShotAt = nowMs() + mDelayMs;
        return outcome::pending;
    }
    if (now < mShotAt)
        return outcome::pending;
    if (!mEarly && !hostDoneDrawing()) {
        if (now - windowGivenAt <= mTimeoutMs) {
            mShotAt = now + kDrawingRetryMs;
            return outcome::pending;
        }
        viewerSay("screenshot: taken before the plugin host had done its drawing");
        mEarly = true;
    }
    std::string why;
    switch (tryOnce(&why)) {
    case attempt::covered: mShotAt = now + kCoveredRetryMs; return outcome::pending;
    case attempt::notCaptured:
        viewerSay("screenshot: " + (why.empty() ? std::string("other windows keep covering the window") : why));
        return outcome::failed;
    case attempt::notSaved: viewerSay("screenshot: " + why); return outcome::failed;
    case attempt::written: break;
    }
    return mEarly ? outcome::writtenEarly : outcome::written;
}

void screenshotTaker::takeAfterHostEnd(const std::string& message)
{
    // As many tries as the loop's, whatever it has used.
    mTries = 0;
    for (;;) {
        mWindow.handleEvents();
        std::string why;
        const attempt a = tryOnce(&why);
        if (a == attempt::covered) {
            sleepMs(kCoveredRetryMs);
            mWindow.showMessage(message);
            continue;
        }
        if (a == attempt::notSaved)
            viewerSay("screenshot: " + why);
        return;
    }
}

bool screenshotTaker::hostDoneDrawing()
{
    // The host's toolkit loop sleeps only once it has dispatched what it
    // had (the Expose of the plugin's window among it) and flushed its
    // drawing. While the server then serves that drawing, which may bring
    // the host more events (an Expose of a window the plugin mapped), the
    // host is to sleep on, with no message for us: whatever it does then
    // wakes it. A host that cannot be looked at is not waited for.
    hostActivity::sample before, after;
    if (!hostActivity::read(mLink.hostPid(), &before))
        return true;
    if (!before.asleep || hostHasSpoken())
        return false;
    for (int i = 0; i < kDrawingSyncs; ++i)
        XSync(mWindow.display(), False);
    if (!hostActivity::read(mLink.hostPid(), &after))
        return true;
    return hostActivity::sleptThrough(before, after) && !hostHasSpoken();
}

bool screenshotTaker::hostHasSpoken()
{
    if (mLink.hasBufferedMessage())
        return true;
    pollfd p = {mLink.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

} // namespace kelvo
