// Holds one X connection for the whole program. An X server without other
// clients resets itself and turns connections away meanwhile; while this one
// is open it cannot, so the hosts a test program starts always find it. The
// first connection may itself meet such a reset and is tried again.
//
//   const ::testing::Environment* const gXServerHold =
//       ::testing::AddGlobalTestEnvironment(new xServerHold);
#ifndef KELVO_TESTING_XSERVERHOLD_H
#define KELVO_TESTING_XSERVERHOLD_H

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace kelvo {

class xServerHold : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    Display* mDisplay = nullptr;
};

} // namespace kelvo

#endif
