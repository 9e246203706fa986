// Whether the plugin host's main thread is asleep, as the kernel shows it
// (/proc): the toolkit's loop sleeps only once it has dispatched every X
// event and message it had and has flushed its X output, so a host that
// stays asleep has drawn what it was asked to draw.
//
//   hostActivity::sample before, after;
//   hostActivity::read(pid, &before);
//   ... let time pass ...
//   hostActivity::read(pid, &after);
//   bool idle = before.asleep && after.asleep && before.wakeUps == after.wakeUps;
#ifndef KELVO_VIEWER_HOSTACTIVITY_H
#define KELVO_VIEWER_HOSTACTIVITY_H

#include <sys/types.h>

namespace kelvo {

class hostActivity {
public:
    struct sample {
        bool asleep = false;    // in an interruptible wait (state S)
        long long wakeUps = -1; // times it has gone to sleep so far
    };
    // False when the process cannot be read (it has gone).
    static bool read(pid_t pid, sample* out);
    // Asleep in both, and not woken in between.
    static bool sleptThrough(const sample& before, const sample& after);
};

} // namespace kelvo

#endif
