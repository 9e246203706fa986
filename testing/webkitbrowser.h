// The QtWebKit test browser (testing/bridgebrowser/bridgebrowser.py) as a
// child process of a test: started with an environment of the test's, asked
// one line at a time, killed and reaped when the object goes.
//
//   webkitBrowser b;
//   ASSERT_TRUE(b.start({"DISPLAY=" + x.name(), "HOME=" + home}, &why)) << why;
//   EXPECT_EQ(b.ask("load file:///page.html"), "loaded ok");
#ifndef KELVO_TESTS_WEBKITBROWSER_H
#define KELVO_TESTS_WEBKITBROWSER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvo {

class webkitBrowser {
public:
    webkitBrowser() = default;
    ~webkitBrowser();
    webkitBrowser(const webkitBrowser&) = delete;
    webkitBrowser& operator=(const webkitBrowser&) = delete;

    // Runs the browser with exactly `environment` (PATH is added) and waits
    // for its first line. False with the reason.
    bool start(const std::vector<std::string>& environment, std::string* why, int timeoutMs = 30000);
    pid_t pid() const { return mPid; }
    unsigned long window() const { return mWindow; }

    // Sends one command and returns its one-line answer; "" when none came
    // within timeoutMs.
    std::string ask(const std::string& command, int timeoutMs = 30000);
    // The process has not ended.
    bool running();
    // The process ids of the browser's children that run `program` (its
    // file name).
    std::vector<pid_t> children(const std::string& program) const;

private:
    std::string readLine(int timeoutMs);
    pid_t mPid = -1;
    int mToBrowser = -1;
    int mFromBrowser = -1;
    unsigned long mWindow = 0;
    std::string mBuffered;
};

} // namespace kelvo

#endif
