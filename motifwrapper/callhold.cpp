#include "motifwrapper/callhold.h"

#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"

namespace kelvo {

callHold::callHold(pluginInstance* instance, pluginStream* stream)
    : mInstance(instance), mStream(instance ? stream : nullptr)
{
    plugin.enterCall();
    if (mInstance)
        ++mInstance->mHolds;
    if (mStream)
        ++mStream->mHolds;
}

callHold::~callHold()
{
    // The stream first: a stream that is due to go is told while its
    // instance still stands.
    if (mStream)
        mInstance->releaseStream(mStream);
    if (mInstance)
        plugin.releaseInstance(mInstance);
    plugin.leaveCall();
}

} // namespace kelvo
