"""A scriptable PKI server for the end-to-end tests of the keldrow binary.

It runs in a thread of the pytest process, on 127.0.0.1 and an ephemeral port,
over TLS (a certificate from the session's test CA) or plain HTTP. The fixtures
of conftest.py give a test the server object:

    def test_users_list(keldrow, pki_server):
        keldrow.use_server(pki_server)          # base URL and SSL_CERT_FILE
        pki_server.state.add_user("alice")
        pki_server.script("GET", "/api/v1/users", refusal(503, "BUSY", "Try later"))
        result = keldrow.run("users", "list")
        sent = pki_server.requests_to("GET", "/api/v1/users")[0]
        assert sent.header("Authorization").startswith("Bearer ")

Scripting (server.py): `enqueue(Answer(...))` serves the next request,
`script(method, path_pattern, Answer(...), times=n)` serves matching ones;
otherwise the endpoint's default answer (routes.py) runs over `server.state`.
An Answer replaces status, body or headers, adds (`extra`) or removes
(`missing`) members of the default body, waits (`delay`), closes the
connection without answering (`drop`) or stops midway through the body
(`stall_after`). Every answer carries
X-Keldrow-Correlation-Id: the request's own, unless the Answer sets or removes it.

Recording: `server.requests` holds every request (method, path, query, headers,
body, `received_at` on the monotonic clock, `tls`) with the `answer` it got
(status, headers, body); `handshake_failures` the TLS handshakes a client
refused.

State (state.py, composed of world.py, accounts.py, tokens.py, cas.py and
leaves.py): users (the protected "admin" with ADMIN_PASSWORD exists from the
start), sessions whose access tokens are Ed25519 JWTs (tokens.py) signed
by the key that /api/v1/auth/public-key serves, device authorizations
(`state.device.outcomes` scripts the polls), and per scope the CA family:
`state.setup_family()` gives a ready root with an active intermediate,
`state.issue_leaf()` a leaf. Certificates are real (certs.py); `TestPki`
holds the test CA and the valid, self-signed, expired, wrong-name and
other-leaf-first server identities of the trust tests."""

from .certs import CertifiedKey, TestPki
from .server import DEFAULT, Answer, PkiServer, RecordedAnswer, RecordedRequest, refusal
from .state import ADMIN_PASSWORD, ADMIN_USERNAME, PkiState, Refusal

__all__ = [
    "ADMIN_PASSWORD", "ADMIN_USERNAME", "Answer", "CertifiedKey", "DEFAULT", "PkiServer", "PkiState",
    "RecordedAnswer", "RecordedRequest", "Refusal", "TestPki", "refusal",
]
