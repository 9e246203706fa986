// One line of the viewer's on stderr, after its name: its errors, warnings
// and, with --trace or --verbose, what it does.
#ifndef KELVO_VIEWER_VIEWERSAY_H
#define KELVO_VIEWER_VIEWERSAY_H

#include <string>

namespace kelvo {

void viewerSay(const std::string& line);

} // namespace kelvo

#endif
