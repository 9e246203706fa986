// Milliseconds on the monotonic clock: what every deadline and wait of the
// client library, and of the programs built on it, is measured in.
#ifndef KELVO_CLIENTBASE_MONOTONICCLOCK_H
#define KELVO_CLIENTBASE_MONOTONICCLOCK_H

#include <time.h>

namespace kelvo {

inline long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

} // namespace kelvo

#endif
