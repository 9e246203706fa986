/*
 * Saves each descriptor's flags, clears O_NONBLOCK where it is set and restores the saved flags at
 * the end; a descriptor whose flags cannot be read is left alone.
 */
#include "bench/blockingdescriptors.h"

#include <fcntl.h>

namespace kelvo {

blockingDescriptors::blockingDescriptors(int a, int b) : mFds{a, b}
{
    for (int i = 0; i < 2; ++i) {
        mFlags[i] = fcntl(mFds[i], F_GETFL);
        if (mFlags[i] >= 0 && (mFlags[i] & O_NONBLOCK))
            fcntl(mFds[i], F_SETFL, mFlags[i] & ~O_NONBLOCK);
    }
}

blockingDescriptors::~blockingDescriptors()
{
    for (int i = 0; i < 2; ++i) {
        if (mFlags[i] >= 0)
            fcntl(mFds[i], F_SETFL, mFlags[i]);
    }
}

} // namespace kelvo
