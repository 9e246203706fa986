/*
 * Puts the end of a host process into words, as a short token in brief() and as a phrase in
 * describe(). Both test known first, then exited, because code and signal mean something only
 * after those tests.
 */
#include "kelvo/hostexit.h"

#include <signal.h>
#include <string.h>

namespace kelvo {

std::string signalName(int signal)
{
    // Matched through the platform's constants, since some signal numbers differ between
    // architectures.
    static const struct {
        int number;
        const char* name;
    } names[] = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
        {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    };
    for (const auto& n : names) {
        if (n.number == signal)
            return n.name;
    }
    // Numbers not in the table, such as the real-time signals, keep their number: 40 gives
    // "SIG40".
    return "SIG" + std::to_string(signal);
}

std::string hostExit::brief() const
{
    if (!known)
        return "unknown";
    if (exited)
        return "exit:" + std::to_string(code);
    // A child killed by SIGSEGV gives "signal:SIGSEGV", one that returned 3 gives "exit:3".
    return "signal:" + signalName(signal);
}

std::string hostExit::describe() const
{
    if (!known)
        return "not ended";
    if (exited)
        return "exited with status " + std::to_string(code);
    // The text strsignal returns may be overwritten by its next call; it is copied into the result
    // at once.
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

} // namespace kelvo
