#pragma once
// Lexical path cleaning and joining (no file system access).
#include <string>
#include <string_view>

namespace p2p::http {

// Runs of "/" become one; "." elements go; ".." removes the element before it
// (unless that is ".."); ".." right after a leading "/" goes; no trailing "/"
// unless the result is "/"; an empty result is ".".
std::string cleanPath(std::string_view p);
// One "/" between a and b, then cleaned. An empty side is left out.
std::string joinPath(std::string_view a, std::string_view b);
// The cleaned form of a request path as the router redirects to it: always
// rooted, and a trailing "/" of the original kept (unless the result is "/").
std::string cleanRequestPath(std::string_view p);
// Text from the last "." to the end when no "/" follows it; "" otherwise.
std::string_view extensionOf(std::string_view path);
// Last element of a "/"-separated path.
std::string_view baseName(std::string_view path);

}  // namespace p2p::http
