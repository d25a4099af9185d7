#!/bin/bash
# Runs a command in a private mount namespace in which this Debian machine's CA
# store (the local anchor directory, /etc/ssl/certs with its bundle, the update
# hooks) is replaced by directories of a sandbox, so that nothing the command
# does can reach the machine's own store. Before the command runs, a file
# written through the anchor path must appear in the sandbox: the mounts are
# proven in effect.
#   linux_trust_sandbox.sh SANDBOX COMMAND [ARGUMENT...]
# SANDBOX holds local/, certs/ and hooks/; SANDBOX/bin is put in front of PATH.
set -euo pipefail
sandbox=$1
shift
if [ -z "${KELDROW_TRUST_SANDBOX_INSIDE:-}" ]; then
    KELDROW_TRUST_SANDBOX_INSIDE=1 exec unshare --mount --propagation private "$0" "$sandbox" "$@"
fi
mount --bind "$sandbox/local" /usr/local/share/ca-certificates
mount --bind "$sandbox/certs" /etc/ssl/certs
mount --bind "$sandbox/hooks" /etc/ca-certificates/update.d
marker=/usr/local/share/ca-certificates/.keldrow-sandbox-$$
touch "$marker"
if [ ! -e "$sandbox/local/${marker##*/}" ]; then
    echo "sandbox mounts are not in effect" >&2
    exit 90
fi
rm -f "$marker"
unset KELDROW_TRUST_SANDBOX_INSIDE
PATH="$sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$@"
