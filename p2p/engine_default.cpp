/*
 * Forwards to StartOptsWith with ltclient::startClient as the client hook and returns its result
 * unchanged.
 */
#include "p2p/engine.hpp"
#include "p2p/lt/lt_client.hpp"

namespace p2p {

Result<EnginePtr> StartOpts(const std::string& root, Options opt) {
  EngineHooks hooks;
  hooks.startClient = ltclient::startClient;
  return StartOptsWith(root, opt, std::move(hooks));
}

}  // namespace p2p
