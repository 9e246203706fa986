// A broken internal precondition stops the program, naming the condition and
// the source file. Always on: browser input never reaches one of these, so a
// failure is a programming error that must not go unnoticed in release builds.
#ifndef KELVO_HOSTASSERT_H
#define KELVO_HOSTASSERT_H

#include <stdio.h>
#include <stdlib.h>

namespace kelvo {

#define HOST_ASSERT(cond) \
    do { \
        if (!(cond)) { \
            fprintf(stderr, "%s:%d: assertion \"%s\" failed\n", __FILE__, __LINE__, #cond); \
            abort(); \
        } \
    } while (0)

} // namespace kelvo

#endif
