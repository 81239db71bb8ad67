#pragma once
// Content types: the system's table by extension, and content sniffing by the
// MIME Sniffing standard for a resource of unknown type.
#include <string>
#include <string_view>

namespace p2p::http {

// ext includes the leading "." (".mp4"). Looks up unchanged, then lowered.
// "" when the table does not know it. The table is loaded once, thread-safe.
std::string typeByExtension(std::string_view ext);

// At most the first 512 bytes of the content. Never empty:
// "application/octet-stream" when no rule matches.
std::string sniffContentType(std::string_view head);

}  // namespace p2p::http
