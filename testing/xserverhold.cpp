#include "testing/xserverhold.h"

#include <time.h>

void xServerHold::SetUp()
{
    for (int attempt = 0; attempt < 200 && !mDisplay; ++attempt) {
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
