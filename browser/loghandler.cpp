#include "kelvo/loghandler.h"

namespace kelvo {

const char* logLevelName(logLevel level)
{
    switch (level) {
    case logLevel::debug: return "debug";
    case logLevel::info: return "info";
    case logLevel::warning: return "warning";
    case logLevel::error: return "error";
    }
    return "?";
}

} // namespace kelvo
