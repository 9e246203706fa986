// Reading the fields of our own line-based text formats (message
// recordings, the plugin probe's report): strict, so that a damaged or
// foreign line is refused rather than half read.
#ifndef KELVO_CLIENTBASE_TEXTFIELDS_H
#define KELVO_CLIENTBASE_TEXTFIELDS_H

#include <string>

namespace kelvo {

// The value of a hexadecimal digit, -1 for any other character.
int hexDigitValue(char c);

// A decimal number that fills the whole of `text` (an optional minus sign,
// then digits only) and lies in [low, high].
bool parseWholeNumber(const std::string& text, long long low, long long high, long long* value);

} // namespace kelvo

#endif
