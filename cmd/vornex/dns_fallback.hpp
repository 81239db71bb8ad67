#pragma once
// The resolver used when the system has no resolver configuration file.
//
// The BitTorrent library resolves host names through the C library's
// getaddrinfo. This executable defines getaddrinfo itself, so those calls come
// here first: until installFallbackResolver is called they go straight on to
// the C library; afterwards they go to an in-process DNS client whose
// connections to name servers are opened by fallbackDial, which ignores the
// configured server and tries a fixed list in order.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vornex {

inline const std::vector<std::string> kFallbackServers = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
inline constexpr std::chrono::milliseconds kFallbackConnectTimeout{3000};

void installFallbackResolver(std::vector<std::string> servers = kFallbackServers);
// Back to the C library's resolver (tests only; the process never goes back).
void uninstallFallbackResolver();
bool fallbackResolverInstalled();

// One connection attempt of fallbackDial; error is 0 when it opened.
struct DialAttempt {
  int sockType = 0;  // SOCK_DGRAM or SOCK_STREAM
  std::string server;
  int error = 0;
};
// Called once per attempt, on the thread doing the lookup (tests observe the
// order of attempts through it). Pass nullptr to stop.
void setDialTrace(std::function<void(const DialAttempt&)> trace);

// Opens a non-blocking socket of sockType connected to the first of servers
// ("a.b.c.d:port" or "[v6]:port") that opens within timeout. Returns the
// descriptor, or minus the errno of the last attempt when none opened.
int fallbackDial(const std::vector<std::string>& servers, int sockType,
                 std::chrono::milliseconds timeout = kFallbackConnectTimeout);

}  // namespace vornex
