/*
 * Prints the given text to stderr behind a fixed prefix, newline-terminated.
 */
#include "viewer/viewersay.h"

#include <stdio.h>

namespace kelvo {

void viewerSay(const std::string& line)
{
    fprintf(stderr, "pluginviewer: %s\n", line.c_str());
}

} // namespace kelvo
