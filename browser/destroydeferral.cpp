#include "browser/destroydeferral.h"

#include <algorithm>

namespace kelvo {

bool destroyDeferral::serving(uint16_t instance) const
{
    return std::find(mServing.begin(), mServing.end(), instance) != mServing.end();
}

void destroyDeferral::defer(uint16_t instance)
{
    if (!deferred(instance))
        mDeferred.push_back(instance);
}

bool destroyDeferral::deferred(uint16_t instance) const
{
    return std::find(mDeferred.begin(), mDeferred.end(), instance) != mDeferred.end();
}

bool destroyDeferral::takeReady(uint16_t* instance)
{
    for (auto it = mDeferred.begin(); it != mDeferred.end(); ++it) {
        if (!serving(*it)) {
            *instance = *it;
            mDeferred.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace kelvo
