// Every message type code of the browser <-> host protocol, shared by both
// ends of it. The records of the requests are in kelvo/records.h. (The
// source tree's message list declares each message again with its layout,
// and its build checks that the codes are these.)
#ifndef KELVO_MESSAGETYPE_H
#define KELVO_MESSAGETYPE_H

namespace kelvo {

enum messageType {
    msgReturnValue = 1,
    msgQuit = 3,
    msgContinuation = 4,
    msgNppDestroy = 32,
    msgNppDestroyStream = 33,
    msgNppNew = 38,
    msgNppNewStream = 39,
    msgNppSetWindow = 42,
    msgNppStreamAsFile = 44,
    msgNppUrlNotify = 45,
    msgNppWrite = 46,
    msgNppWriteReady = 47,
    msgNpnDestroyStream = 64,
    msgNpnGetUrl = 68,
    msgNpnGetUrlNotify = 69,
    msgNpnGetValue = 70,
    msgNpnNewStream = 76,
    msgNpnPostUrl = 77,
    msgNpnPostUrlNotify = 78,
    msgNpnReloadPlugins = 79,
    msgNpnRequestRead = 80,
    msgNpnStatus = 82,
    msgNpnUserAgent = 83,
    msgNpnWrite = 85,
    msgUnset = 128
};

} // namespace kelvo

#endif
