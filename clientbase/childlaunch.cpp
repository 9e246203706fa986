/*
 * Prepares what a child program is started with and reads how it ended. The environment and
 * pointer arrays are built before the start, as they allocate memory.
 */
#include "clientbase/childlaunch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace kelvo {

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so an extra "PATH=/bin" replaces "PATH=..." but not "PATHS=...".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return x.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> execPointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    // The pointers lead into the strings themselves: changing or resizing the vector afterwards
    // can leave them dangling.
    for (auto& s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

hostExit exitFromWaitStatus(int status)
{
    hostExit exit;
    exit.known = true;
    exit.exited = WIFEXITED(status);
    // The code and signal macros are meaningful only for their own kind of end: status 127 << 8
    // gives code 127, signal 0; status 9 gives code -1, signal 9.
    exit.code = exit.exited ? WEXITSTATUS(status) : -1;
    exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return exit;
}

} // namespace kelvo
