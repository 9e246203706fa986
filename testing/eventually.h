// Waiting in a test for a condition that another process or the X server
// makes true, with a deadline: never a fixed sleep, never a single look.
#ifndef KELVO_TESTS_EVENTUALLY_H
#define KELVO_TESTS_EVENTUALLY_H

#include <functional>

namespace kelvo {

// Looks at `condition` until it holds or timeoutMs have passed (true when
// it held), and once more at the deadline. Between looks it waits for
// wakeFd to become readable, when the test has a descriptor that tells of
// a change (a child's output, a pipe; it is only polled, never read), at
// most the current back-off, which grows from 1 ms to 64 ms.
bool eventually(const std::function<bool()>& condition, int timeoutMs, int wakeFd = -1);

} // namespace kelvo

#endif
