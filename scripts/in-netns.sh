#!/bin/sh
# Runs a command inside a private network namespace whose only interface is
# loopback, so nothing it starts can reach beyond this machine. Where
# namespaces are not permitted it runs on the host, where the tests keep DHT off.
#   scripts/in-netns.sh COMMAND [ARG...]
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "in-netns: network namespaces are not permitted here; running on the host (DHT stays off in tests)" >&2
exec "$@"
