/*
 * Strict parsing of single hexadecimal digits and whole decimal numbers, where a refused text
 * leaves the caller's value as it was.
 */
#include "clientbase/textfields.h"

#include <errno.h>
#include <stdlib.h>

namespace kelvo {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseWholeNumber(const std::string& text, long long low, long long high, long long* value)
{
    // Twenty characters are enough for LLONG_MIN: a sign and 19 digits.
    if (text.empty() || text.size() > 20)
        return false;
    const size_t first = text[0] == '-' ? 1 : 0;
    if (first == text.size())
        return false;
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    const long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high)
        return false;
    *value = v;
    return true;
}

} // namespace kelvo
