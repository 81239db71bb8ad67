/*
 * Reports how many bytes an unprivileged process can still use on path's filesystem, or -1 when
 * the query fails.
 */
#include <sys/statvfs.h>

#include "p2p/engine.hpp"

namespace p2p {

std::int64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  std::uint64_t avail = st.f_bavail;
  std::uint32_t frsize = static_cast<std::uint32_t>(st.f_frsize);
  return static_cast<std::int64_t>(avail * frsize);
}

}  // namespace p2p
