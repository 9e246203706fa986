// An X server of the test's own (Xvfb on a free display number), for tests
// that move the pointer and press keys through XTest: real input goes to
// whatever window lies under the pointer, so these tests must not share a
// screen with tests that run beside them.
//
//   privateXServer x;
//   ASSERT_TRUE(x.start()) << x.failure();
//   run({"DISPLAY=" + x.name(), ...});
//   Display* d = x.display();
#ifndef KELVO_TESTING_PRIVATEXSERVER_H
#define KELVO_TESTING_PRIVATEXSERVER_H

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

namespace kelvo {

class privateXServer {
public:
    privateXServer() = default;
    // Closes the connection and ends the server.
    ~privateXServer();
    privateXServer(const privateXServer&) = delete;
    privateXServer& operator=(const privateXServer&) = delete;

    // Starts the server and connects to it (the connection also keeps it
    // from resetting between other clients). False with failure() set.
    bool start(int timeoutMs = 20000);
    const std::string& failure() const { return mFailure; }
    // Closes this connection and kills the server, as if it crashed.
    void stop();
    // ":N".
    const std::string& name() const { return mName; }
    Display* display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    Display* mDisplay = nullptr;
    std::string mName;
    std::string mFailure;
};

} // namespace kelvo

#endif
