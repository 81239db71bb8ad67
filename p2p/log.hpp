#pragma once
// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time as "YYYY/MM/DD HH:MM:SS ".
#include <string_view>

namespace p2p {
void logLine(std::string_view msg);
}  // namespace p2p
