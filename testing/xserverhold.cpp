#include "testing/xserverhold.h"

#include <time.h>

#include "browser/monotonicclock.h"

namespace kelvo {

void xServerHold::SetUp()
{
    // A loaded machine's X server may be slow to take a connection.
    for (const long long end = nowMs() + 20000; !mDisplay && nowMs() < end;) {
        mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay) {
            const struct timespec pause = {0, 10 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_TRUE(mDisplay) << "tests need an X display";
}

void xServerHold::TearDown()
{
    if (mDisplay)
        XCloseDisplay(mDisplay);
    mDisplay = nullptr;
}

}  // namespace kelvo
