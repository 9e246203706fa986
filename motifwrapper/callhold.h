// Holds an instance, and one of its streams, for the length of a call into
// the plugin or of a wait for the browser. Nothing that the browser destroys
// meanwhile is taken apart under the frame that holds it: a destroy request
// for a held instance or stream is answered at once and takes it off its
// list, and the last hold to go delivers NPP_Destroy (NPP_DestroyStream)
// and releases the records.
//
// Holds nest with the calls they span. A hold also counts as one level of
// the host's stack, which a quit waits for (pluginController::requestQuit).
#ifndef KELVO_CALLHOLD_H
#define KELVO_CALLHOLD_H

namespace kelvo {

class pluginInstance;
class pluginStream;

class callHold {
public:
    // Either may be null; a stream is held only together with its instance.
    explicit callHold(pluginInstance* instance, pluginStream* stream = nullptr);
    ~callHold();
    callHold(const callHold&) = delete;
    callHold& operator=(const callHold&) = delete;

private:
    pluginInstance* mInstance;
    pluginStream* mStream;
};

} // namespace kelvo

#endif
