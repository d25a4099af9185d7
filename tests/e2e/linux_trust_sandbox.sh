#!/bin/bash
# Runs a command in a private mount namespace in which this Debian machine's CA
# store (the local anchor directory, /etc/ssl/certs with its bundle, the update
# hooks) is replaced by directories of a sandbox, so that nothing the command
# does can reach the machine's own store. Before the command runs, each of the
# three paths must be the sandbox's directory itself (same device and inode):
# the mounts are proven in effect, and nothing is written for the proof, so that
# a signal at any moment of this script leaves nothing in the sandbox.
#   linux_trust_sandbox.sh SANDBOX COMMAND [ARGUMENT...]
# SANDBOX holds local/, certs/ and hooks/; SANDBOX/bin is put in front of PATH.
set -euo pipefail
sandbox=$1
shift
if [ -z "${KELDROW_TRUST_SANDBOX_INSIDE:-}" ]; then
    KELDROW_TRUST_SANDBOX_INSIDE=1 exec unshare --mount --propagation private "$0" "$sandbox" "$@"
fi
bind() {
    mount --bind "$1" "$2"
    if [ ! "$2" -ef "$1" ]; then
        echo "sandbox mount of $2 is not in effect" >&2
        exit 90
    fi
}
bind "$sandbox/local" /usr/local/share/ca-certificates
bind "$sandbox/certs" /etc/ssl/certs
bind "$sandbox/hooks" /etc/ca-certificates/update.d
unset KELDROW_TRUST_SANDBOX_INSIDE
PATH="$sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin" exec "$@"
