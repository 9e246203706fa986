/*
 * Reads from /proc whether a process's main thread sleeps and how often it gave up the CPU by
 * itself, and compares two such readings.
 */
#include "viewer/hostactivity.h"

#include <stdio.h>
#include <string.h>

namespace kelvo {

bool hostActivity::read(pid_t pid, sample* out)
{
    *out = sample();
    // The main thread's own line: a plugin's threads do not count.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid), static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    bool state = false;
    while (fgets(line, sizeof line, f)) {
        char s = 0;
        long long n = 0;
        if (sscanf(line, "State: %c", &s) == 1) {
            out->asleep = s == 'S';
            state = true;
        } else if (sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) {
            out->wakeUps = n;
        }
    }
    fclose(f);
    // Without the switch count wakeUps stays at -1, which fails like an unreadable process.
    return state && out->wakeUps >= 0;
}

bool hostActivity::sleptThrough(const sample& before, const sample& after)
{
    // Equal counts rule out a short wake-up: asleep at 41 and again at 42 means it ran in between.
    return before.asleep && after.asleep && before.wakeUps >= 0 && before.wakeUps == after.wakeUps;
}

} // namespace kelvo
