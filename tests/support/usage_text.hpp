#pragma once
// The usage text of the command line, byte for byte, as the unit and the
// process tests both expect it.
#include <string>

namespace vtest {

inline std::string expectedUsage(const std::string& prog) {
  return "Usage of " + prog +
         ":\n"
         "  -conns int\n"
         "    \tpeer connections per torrent (default 30)\n"
         "  -dir string\n"
         "    \tcache folder (its p2p subfolder is wiped)\n"
         "  -keep int\n"
         "    \ttorrents kept at once (default 1)\n"
         "  -reserve-mb int\n"
         "    \tstop when free space falls below this (default 600)\n";
}

}  // namespace vtest
