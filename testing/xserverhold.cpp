#include "testing/xserverhold.h"

#include "testing/eventually.h"

namespace kelvo {

void xServerHold::SetUp()
{
    // A loaded machine's X server may be slow to take a connection.
    eventually([this] { return (mDisplay = XOpenDisplay(nullptr)) != nullptr; }, 20000);
    ASSERT_TRUE(mDisplay) << "tests need an X display";
}

void xServerHold::TearDown()
{
    if (mDisplay)
        XCloseDisplay(mDisplay);
    mDisplay = nullptr;
}

} // namespace kelvo
