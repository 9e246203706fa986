// The host's message pump: reading the browser's messages as the toolkit
// loop reports input, serving what is queued (each message by its row in
// browserrequests.cpp), sending, and waiting for the browser's reply to one
// of the plugin's calls while serving whatever the browser sends meanwhile.
// These are members of pluginController (plugincontroller.h).
#include <X11/Intrinsic.h>

#include "wire/messagelayout.h"
#include "wire/protocol.h"

#include "motifwrapper/browserrequests.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"

namespace kelvo {

void pluginController::handleIncomingMessage(XtPointer, int*, XtInputId*)
{
    if (plugin.mQuitPending)
        return;
    plugin.readMessage();
    plugin.handlePendingMessages();
    plugin.handleBufferedMessages();
}

void pluginController::handleBufferedMessages()
{
    while (mTransceiver && !mQuitPending && mTransceiver->hasBufferedInput()) {
        if (!readMessage())
            return;
        handlePendingMessages();
    }
}

pluginMessage* pluginController::readMessage()
{
    if (!mTransceiver)
        return nullptr;
    pluginMessage* message = nullptr;
    // A browser that has asked us to quit may have stopped serving.
    int result = mTransceiver->readMessage(&message, mQuitAsked ? kQuitGraceSeconds : kResponseWait);
    if (result == transferOk) {
        // What was read past this message is invisible to the toolkit's
        // input callback; timerHandlePendingMessages takes it in if nothing
        // else does first (a plugin's own event loop, too).
        if (mTransceiver->hasBufferedInput())
            scheduleQueueService();
        return message;
    }
    if (result != transferTimeout)
        requestQuit();
    return nullptr;
}

bool pluginController::sendMessage(pluginMessage& message)
{
    // After a quit nothing more goes out, as on a closed connection; nor
    // once the browser has fallen silent after one.
    if (!mTransceiver || mQuitPending || mBrowserSilent)
        return false;
    if (mTransceiver->writeMessage(message, mTransceiver->writeFd()) != transferOk) {
        requestQuit();
        return false;
    }
    return true;
}

void pluginController::handlePendingMessages()
{
    if (!mTransceiver)
        return;
    while (!mQuitPending) {
        pluginMessage* message = nullptr;
        if (mDispatchDepth < kMaxDispatchDepth) {
            message = mTransceiver->getAndRemoveFirstMessage();
        } else {
            // Too deep, whoever runs the toolkit loop or waits here: what
            // came stays queued, in order, for the levels below, which go on
            // serving the queue as each returns. Only a quit goes ahead, so
            // that a browser closing down need not wait for the stack.
            message = mTransceiver->getAndRemoveFirstOfType(msgQuit);
            if (!message)
                mLeftAtLimit = true;
        }
        if (!message)
            return;
        ++mDispatchDepth;
        handleMessage(*message);
        delete message;
        if (--mDispatchDepth < kMaxDispatchDepth && mLeftAtLimit) {
            // This loop goes on with the queue; timerHandlePendingMessages
            // is for a caller that does not (nor reads again before it
            // idles).
            mLeftAtLimit = false;
            scheduleQueueService();
        }
    }
}

// One registration serves everything queued, so a long run of waits (a
// plugin writing a large stream through NPN_Write) leaves one pending timer,
// not one per reply.
//
// A timer of no delay, not a work procedure: XtAppProcessEvent returns after
// it has run a timer, but after a work procedure it goes on waiting. A
// plugin's own loop (a timer sets its flag, then `while (!flag)
// XtAppProcessEvent(...)`) whose timer fired inside a request served from
// here would otherwise sleep on with the flag set, until some other input
// came, and the browser would wait for its reply as long.
static bool gQueueServiceDue = false;

void timerHandlePendingMessages(XtPointer, XtIntervalId*)
{
    gQueueServiceDue = false;
    plugin.handlePendingMessages();
    plugin.handleBufferedMessages();
}

void pluginController::scheduleQueueService()
{
    if (!gQueueServiceDue) {
        XtAppAddTimeOut(appContext, 0, timerHandlePendingMessages, nullptr);
        gQueueServiceDue = true;
    }
}

void pluginController::handleMessage(pluginMessage& message)
{
    const browserRequestKind* kind = findBrowserRequestKind(message.mType);
    if (!kind)
        return; // not ours to answer: dropped
    // The request's holds end after its answer has gone.
    browserRequest request(message);
    kind->serve(request);
    if (messageTable::isAnswered(message.mType))
        request.answer();
}

pluginMessage* pluginController::getReturnValue(int id)
{
    // After a quit every wait fails at once, so that the stack unwinds.
    if (!mTransceiver || mQuitPending)
        return nullptr;
    if (mBrowserSilent)
        return nullptr;
    enterCall();
    pluginMessage* reply = nullptr;
    pluginMessage* message = readMessage();
    while (message && !mQuitPending) {
        if (message->mType == msgReturnValue && message->mId == id) {
            mTransceiver->removeFromQueue(message);
            scheduleQueueService();
            reply = message;
            break;
        }
        // At the dispatch limit this serves nothing (but a quit): what else
        // comes stays queued and is served as the stack unwinds.
        mTransceiver->holdMessageFiltered(msgReturnValue, id);
        handlePendingMessages();
        mTransceiver->unholdMessageFiltered(msgReturnValue, id);
        message = mQuitPending ? nullptr : mTransceiver->getMessageFiltered(msgReturnValue, id);
        if (!message && !mQuitPending)
            message = readMessage();
    }
    // Nothing within the grace after a quit: the browser has stopped
    // serving, and the calls still to come fail at once.
    if (!reply && mQuitAsked && !mQuitPending)
        mBrowserSilent = true;
    leaveCall();
    return reply;
}

} // namespace kelvo
