// Tests against one host with the recording plugin: the session `s` is
// there when the test begins, its launch may still be changed, and the test
// starts it.
//
//   class DispatchQuit : public hostSessionTest {};
//   TEST_F(DispatchQuit, Something)
//   {
//       ASSERT_TRUE(startWithInstance(5));      // host, handshake, instance 5
//       browserConnection& b = s.connection();
//
// A test that needs a fresh host per case of a table uses the functions of
// testing/hostrequests.h on a hostSession of its own in the same way.
#ifndef KELVO_TESTING_HOSTSESSIONTEST_H
#define KELVO_TESTING_HOSTSESSIONTEST_H

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"

namespace kelvo {

class hostSessionTest : public ::testing::Test {
protected:
    // Spawns the host and reads its handshake.
    ::testing::AssertionResult startHost() { return kelvo::startHost(s); }
    // startHost(), then instance `id` made with `parameters`; the plugin must
    // accept it.
    ::testing::AssertionResult startWithInstance(uint16_t id, std::vector<embedParameter> parameters = {})
    {
        return kelvo::startWithInstance(s, id, std::move(parameters));
    }

    hostSession s;
};

} // namespace kelvo

#endif
