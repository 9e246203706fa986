/*
 * Returns the version macros as one string and as three numbers.
 */
#include "kelvo/version.h"

namespace kelvo {

const char* version()
{
    return KELVO_VERSION_STRING;
}

versionNumber versionNumbers()
{
    return {KELVO_VERSION_MAJOR, KELVO_VERSION_MINOR, KELVO_VERSION_PATCH};
}

} // namespace kelvo
