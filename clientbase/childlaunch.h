// What starting a child program of ours takes, the same for the plugin host
// and the plugin probe: its environment with some entries replaced, argv and
// envp arrays for execve, closing a descriptor once, and how it ended.
#ifndef KELVO_CLIENTBASE_CHILDLAUNCH_H
#define KELVO_CLIENTBASE_CHILDLAUNCH_H

#include <string>
#include <vector>

#include "kelvo/hostexit.h"

namespace kelvo {

// This process's environment with each NAME=VALUE of `extra` in place of
// the entry of that name (or added).
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

// Null-terminated pointers into `strings`, for execve; valid while the
// strings are.
std::vector<char*> execPointers(std::vector<std::string>& strings);

// Closes fd when it is open and marks it closed (-1).
void closeDescriptor(int& fd);

// The wait status of a child that could not run its program: it exits with
// 127, as a child whose exec failed does.
constexpr int kCouldNotRunWaitStatus = 127 << 8;

// How a reaped child ended, from its status as waitpid gives it.
hostExit exitFromWaitStatus(int status);

} // namespace kelvo

#endif
