// Starts a child program of ours (the plugin host, the plugin probe) without
// copying this process: a browser that has gigabytes in use would otherwise
// wait for fork to copy its page tables (tens of milliseconds for 2 GiB in
// small pages), and the child would tear that copy down again at its exec.
//
// The child gets exactly the descriptors it is given, at the numbers asked,
// and the standard three; every other descriptor of this process is closed
// in it, close-on-exec or not. It starts with no signal blocked and every
// signal at its default action, whatever this process blocks, ignores or
// catches, except SIGPIPE when it is to be ignored (as browsers start their
// children). It may lead a process group of its own. (The C library's own
// two signals below SIGRTMIN, which no program sets through it, are left
// ignored by posix_spawn; the C library in the child sets them when it
// needs them.)
//
// Where the C library's posix_spawn can say all of that it is used: it
// starts the child in this process's memory until the exec
// (clone(CLONE_VM|CLONE_VFORK)). posix_spawn cannot make a signal ignored,
// only default, so a child that is to ignore SIGPIPE while this process
// does not (as a browser would, and pluginviewer does) is started through
// vfork instead, with the same steps done by hand in the child; the calling
// thread holds off every signal until the child has made its exec (no
// handler of this process may run in the child), and gets them after.
//
// prepare() makes everything spawn() needs (spawn() calls it when that has
// not been done); after it, spawn() only makes system calls and may be
// called in a child just forked.
//
//   childSpawner s(path, argv, childEnvironment({}));
//   s.placeDescriptor(socketEnd, 3);
//   int error = 0;
//   const pid_t pid = s.spawn(&error);
//   // > 0: started; 0: the program could not be run (error: why);
//   // -1: no process could be made (error: why)
#ifndef KELVO_CLIENTBASE_CHILDSPAWNER_H
#define KELVO_CLIENTBASE_CHILDSPAWNER_H

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvo {

class childSpawner {
public:
    // argv[0] is what the program sees as its name; `path` is not looked up
    // in PATH. `environment` is the child's whole environment.
    childSpawner(const std::string& path, const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment);
    ~childSpawner();
    childSpawner(const childSpawner&) = delete;
    childSpawner& operator=(const childSpawner&) = delete;

    // The child gets this process's descriptor `from` at number `to` (0 to 2
    // replace a standard stream). Placements are made in the order given,
    // none overwriting another's source.
    void placeDescriptor(int from, int to);
    // SIGPIPE ignored in the child (else at its default action).
    void setIgnoreSigpipe(bool ignore)
    {
        mIgnoreSigpipe = ignore;
        mPrepared = false;
    }
    // The child leads a new process group (its pid is the group's id).
    void setOwnProcessGroup(bool own)
    {
        mOwnGroup = own;
        mPrepared = false;
    }

    // False when the description cannot be made (no memory).
    bool prepare();
    // Starts the child. Its pid; 0 when the program could not be run (no
    // such file, not executable: the child has ended and been reaped);
    // -1 when no child could be made. *error is the errno of a failure.
    pid_t spawn(int* error);

private:
    struct placement {
        int from;
        int to;
    };
    pid_t spawnPosix(int* error);
    pid_t spawnVfork(int* error);
    [[noreturn]] void runChild(volatile int* error);

    std::string mPath;
    std::vector<std::string> mArgs;
    std::vector<std::string> mEnvironment;
    std::vector<char*> mArgv;
    std::vector<char*> mEnvp;
    std::vector<placement> mPlacements;
    bool mIgnoreSigpipe;
    bool mOwnGroup;
    bool mPrepared;
    // posix_spawn's description of the child, made by prepare().
    bool mActionsMade;
    bool mAttributesMade;
    posix_spawn_file_actions_t mActions;
    posix_spawnattr_t mAttributes;
    // The first number above every placement's source and target: where
    // the sources are moved first, so that no placement overwrites another.
    int mBase;
    // Descriptors are looked at below this number where the system cannot
    // mark them all close-on-exec at once.
    int mDescriptorLimit;
};

} // namespace kelvo

#endif
