// Whole files read and written in one call, for tests that set up or check
// what a program finds or leaves on disk.
#ifndef KELVO_TESTING_FILECONTENTS_H
#define KELVO_TESTING_FILECONTENTS_H

#include <string>

namespace kelvo {

// The bytes of the file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file's bytes with `content`; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& content);

} // namespace kelvo

#endif
