/*
 * Runs a Python browser script as a child process and talks to it in lines over two pipes. start()
 * waits for a "ready" line carrying the window id; after that ask() writes one command and takes
 * the next line as its answer. Both read through readLine(), which keeps bytes beyond the newline
 * in mBuffered for the following call. children() looks in /proc for processes the browser itself
 * has started.
 */
#include "testing/webkitbrowser.h"

#include "clientbase/monotonicclock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

namespace kelvo {

webkitBrowser::~webkitBrowser()
{
    if (mToBrowser >= 0)
        close(mToBrowser);
    if (mFromBrowser >= 0)
        close(mFromBrowser);
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

bool webkitBrowser::start(const std::vector<std::string>& environment, std::string* why, int timeoutMs)
{
    // The child reads `in` and writes `out`; the parent holds the opposite ends. Close-on-exec
    // keeps the original descriptors out of the script, which gets the copies on 0 and 1.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *why = "no pipes";
        return false;
    }
    // The script gets just these variables and PATH; nothing else is inherited from the test's
    // environment.
    std::vector<std::string> env = environment;
    env.push_back(std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char*> envp;
    // The pointers lead into the strings of `env`, so it must be complete before this loop and
    // unchanged until execve().
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string python = "/usr/bin/python3",
                script = KELVO_SOURCE_DIR "/testing/bridgebrowser/bridgebrowser.py";
    char* argv[] = {&python[0], &script[0], nullptr};
    mPid = fork();
    if (mPid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Its own process group: a test that kills it takes no one else.
        setpgid(0, 0);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // While the parent held the child's write end, readLine() could not see end of file when the
    // browser dies.
    close(in[0]);
    close(out[1]);
    // Stored before the fork result is checked, so the destructor closes them on failure too.
    mToBrowser = in[1];
    mFromBrowser = out[0];
    if (mPid < 0) {
        *why = "no process";
        return false;
    }
    const std::string first = readLine(timeoutMs);
    if (first.compare(0, 6, "ready ") != 0) {
        *why = "the browser did not start: \"" + first + "\"";
        return false;
    }
    // Skips the six characters of "ready ": "ready 4194307" gives window 4194307.
    mWindow = strtoul(first.c_str() + 6, nullptr, 10);
    return true;
}

// Returns a line without its newline, or "" on timeout, end of file or a read error. A partial
// line stays in mBuffered.
std::string webkitBrowser::readLine(int timeoutMs)
{
    // One deadline covers the whole line, so output that trickles in cannot extend the wait.
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        const size_t newline = mBuffered.find('\n');
        if (newline != std::string::npos) {
            const std::string line = mBuffered.substr(0, newline);
            mBuffered.erase(0, newline + 1);
            return line;
        }
        const long long left = deadline - nowMs();
        if (left <= 0)
            return "";
        pollfd p{mFromBrowser, POLLIN, 0};
        // Timeout and interruption by a signal both go round again; the check of `left` decides
        // whether to give up.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(mFromBrowser, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        mBuffered.append(chunk, size_t(n));
    }
}

std::string webkitBrowser::ask(const std::string& command, int timeoutMs)
{
    const std::string line = command + "\n";
    if (write(mToBrowser, line.data(), line.size()) != ssize_t(line.size()))
        return "";
    return readLine(timeoutMs);
}

// WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it.
bool webkitBrowser::running()
{
    return mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0;
}

// Finds direct children only, by the file name of their executable; a grandchild has another
// parent id and is passed over.
std::vector<pid_t> webkitBrowser::children(const std::string& program) const
{
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent* d = readdir(proc)) {
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        const pid_t pid = pid_t(atoi(d->d_name));
        if (pid <= 0)
            continue;
        // Read with read(2): a process that ends meanwhile makes the read
        // fail (ESRCH), which a stream would throw for.
        std::string text;
        const int fd = open((std::string("/proc/") + d->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char chunk[1024];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(n));
        close(fd);
        // pid (comm) state ppid ...: comm may hold spaces, so after its ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long parent = 0;
        // From "812 (a b) S 640 ..." this reads state "S" and parent 640.
        rest >> state >> parent;
        // A zombie has already ended and merely waits to be reaped, so it does not count.
        if (parent != mPid || state == "Z")
            continue;
        char target[4096];
        // readlink() adds no terminator, hence the byte kept free for the 0 below.
        const ssize_t n =
            readlink((std::string("/proc/") + d->d_name + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const std::string exe = target;
        // "/usr/bin/host" is compared as "host".
        if (exe.substr(exe.rfind('/') + 1) == program)
            out.push_back(pid);
    }
    closedir(proc);
    return out;
}

} // namespace kelvo
