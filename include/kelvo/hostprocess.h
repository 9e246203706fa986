// Starts the plugin host as a child process and follows it to its end: exit
// status, waiting with a deadline, killing.
//
// The host reads requests on one descriptor and writes on the other; their
// numbers go to it as decimal argv[1] and argv[2], the library path as
// argv[3], toolkit options after that. By default both are the host's end of
// one AF_UNIX stream socket pair (the same number twice); a launch may ask
// for one pipe per direction instead. Every other descriptor of this process
// stays out of the child (closed there, close-on-exec or not). The child is
// spawned, not forked (childSpawner): starting it costs a browser the same
// however much memory it has in use. It starts with no signal blocked and
// every signal at its default action but SIGPIPE (ignoreSigpipe).
//
// A host program that cannot be run (no such file, not executable) is still
// started, and has ended at once with status 127, as a child that failed
// its exec would; it has no pid (launched() tells it was made).
//
// pluginHost starts it and hands its descriptors to the connection; a
// browser fills in a hostLaunch (pluginHost::launch()) and seldom needs the
// process itself, but for its pid and its end:
//
//   hostProcess p;
//   if (!p.start(launch)) ...;
//   int in, out; p.releaseDescriptors(&in, &out);   // to a browserConnection
//   ...
//   p.waitForExit(2000, &exit) || p.kill(SIGKILL);
//
// Like the rest of the library it is used from one thread; it installs no
// signal handler in this process (SIGCHLD stays as the browser has it; the
// child is reaped by waitpid on its own pid).
#ifndef KELVO_HOSTPROCESS_H
#define KELVO_HOSTPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/export.h"
#include "kelvo/hostexit.h"

namespace kelvo {

struct KELVO_API hostLaunch {
    std::string hostPath;
    std::string pluginPath;
    // Arguments after the library path, e.g. {"-xrm", "x: y"}.
    std::vector<std::string> toolkitArgs;
    // NAME=VALUE entries set in the child's environment on top of ours.
    std::vector<std::string> environment;

    // Start-up tests: when set, `arguments` replaces argv[1] onwards as it
    // stands (toolkitArgs and pluginPath are then not used). The connection
    // is still there, at childReadFd/childWriteFd.
    bool replaceArguments = false;
    std::vector<std::string> arguments;
    // Descriptor numbers the child gets its ends at; -1 leaves them where
    // they happen to be. 0 to 2 replace the standard streams.
    int childReadFd = -1;
    int childWriteFd = -1;

    // What carries the messages. A socket pair moves large messages faster
    // than pipes and lets the client library wait for a reply in one
    // blocking receive that still ends at its deadline.
    enum class transport { socketPair, pipes };
    transport channel = transport::socketPair;

    // Capacity asked for both pipes to the host, in bytes; 0 keeps the
    // system's default (64 KiB on Linux). The default holds a whole 200 KiB
    // msgNppWrite and a whole 256 KiB msgNpnWrite, so neither side waits on
    // the other in the middle of one; where the system refuses the size
    // the pipes keep theirs.
    int pipeBytes = kPipeBytes;
    static const int kPipeBytes = 512 * 1024;
    // The same for the socket pair: the send and receive buffers asked for
    // at both ends (SO_SNDBUF, SO_RCVBUF), in bytes; 0 keeps the system's.
    // The system doubles what is asked for its own bookkeeping, so the
    // default gives each direction the pipes' 512 KiB, room for the largest
    // message whole with its chunk headers.
    int socketBytes = kSocketBytes;
    static const int kSocketBytes = 256 * 1024;

    // Collect what the child writes on its standard output.
    bool captureStdout = false;
    // The child starts with SIGPIPE ignored (else with its default action),
    // as browsers start every child process: a plugin that writes to a
    // helper program that has gone then sees EPIPE instead of taking its
    // host and every other instance down, and the host's own writes to a
    // browser that has gone fail and end it through its quit path.
    bool ignoreSigpipe = true;
    // Start the host through an intermediate process that stays until
    // endIntermediate(); the host is then orphaned and comes back to this
    // process, which becomes a child subreaper for that purpose.
    bool throughIntermediate = false;
};

// The descriptors of one connection to a host, made as a launch asks
// (channel, pipeBytes, socketBytes): this process's two ends and the host's
// two. On a socket pair both of one side are the same descriptor. All are
// close-on-exec. False, with nothing left open, when they cannot be made.
struct KELVO_API hostChannel {
    int fromHost = -1; // this process reads here
    int toHost = -1;   // and writes here
    int hostRead = -1;
    int hostWrite = -1;
};
KELVO_API bool openHostChannel(const hostLaunch& launch, hostChannel* channel);
// Closes both descriptors (once, when they are one) and sets them to -1.
KELVO_API void closeDescriptorPair(int* a, int* b);

class KELVO_API hostProcess {
public:
    hostProcess();
    // Kills (SIGKILL) and reaps a host still running; closes what is left.
    ~hostProcess();
    hostProcess(const hostProcess&) = delete;
    hostProcess& operator=(const hostProcess&) = delete;

    bool start(const hostLaunch& launch);

    pid_t pid() const { return mPid; }
    // True once start() has made the host, also one whose program could not
    // be run: that one has ended already (status 127) and its pid is -1.
    bool launched() const { return mPid > 0 || mExit.known; }
    // This process's ends: the host's output and the host's input (one
    // descriptor on a socket pair).
    int fromHostFd() const { return mFromHost; }
    int toHostFd() const { return mToHost; }
    // Hands both ends over (to a browserConnection); this object no longer
    // closes them.
    void releaseDescriptors(int* fromHost, int* toHost);
    // The numbers the child was given.
    int childReadFd() const { return mChildReadFd; }
    int childWriteFd() const { return mChildWriteFd; }

    // True while the host has not been reaped.
    bool isRunning();
    // Waits until the host ends or timeoutMs pass; true when it ended.
    // Started through an intermediate, the host can be waited for only
    // after endIntermediate().
    bool waitForExit(int timeoutMs, hostExit* status = nullptr);
    bool kill(int signal);
    const hostExit& exitStatus() const { return mExit; }

    // With throughIntermediate: the intermediate process exits now.
    bool endIntermediate();

    // What the child wrote on standard output so far (captureStdout).
    const std::string& capturedOutput();

private:
    bool reap(bool block);
    void drainOutput();
    void closeAll();

    pid_t mPid;
    pid_t mIntermediate;
    int mFromHost;
    int mToHost;
    int mOutput;
    int mChildReadFd;
    int mChildWriteFd;
    hostExit mExit;
    std::string mCaptured;
};

} // namespace kelvo

#endif
