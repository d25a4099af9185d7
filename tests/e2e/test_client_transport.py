"""The server client's pipeline and per-origin transport against the test PKI
server over real TLS, through the client probe (tests/tools/ClientProbe.cpp)."""

import json
import os
import socket
import subprocess

import pytest

from pkiserver import Answer, refusal

PUBLIC_KEY = "/api/v1/auth/public-key"


def probe(*args, env=None):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    environment.update(env or {})
    result = subprocess.run([os.environ["KELDROW_CLIENT_PROBE"], "request", *args], capture_output=True,
                            text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_system_trust_takes_the_anchors_from_ssl_cert_file(pki_server):
    answered = probe("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    assert answered["status"] == 200
    assert json.loads(answered["body"])["algorithm"] == "EdDSA"

    refused = probe("GET", pki_server.url(PUBLIC_KEY))
    assert refused["failure"] == "keldrow::client::tls::TlsTransportException"
    assert refused["message"] == (f"TLS verification failed for https://127.0.0.1:{pki_server.port}."
                                  " No request was sent.")
    assert len(pki_server.requests) == 1  # only the trusted run got through


def test_system_trust_checks_the_host_name(pki_server_factory):
    server = pki_server_factory("wrong_name")
    refused = probe("GET", server.url(PUBLIC_KEY), env=server.env)
    assert refused["failure"] == "keldrow::client::tls::TlsTransportException"
    assert "certificate verification" in refused["chain"]
    assert server.requests == []


def test_idempotent_requests_are_tried_three_times_with_pauses(pki_server):
    pki_server.enqueue(Answer(drop=True), Answer(drop=True), Answer(drop=True))
    failed = probe("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    assert failed["failure"] == "keldrow::client::KeldrowUnavailableException"
    # Each attempt reached the server, which dropped it: no connection failed.
    assert failed["message"] == ("No whole answer came from the Keldrow server after the request was sent, after 3 "
                                 "attempts.")
    sent = pki_server.requests
    assert len(sent) == 3
    gaps = [b.received_at - a.received_at for a, b in zip(sent, sent[1:])]
    assert all(0.75 <= gap < 2.0 for gap in gaps), gaps
    assert len({request.correlation_id for request in sent}) == 1


def test_a_tls_failure_after_the_request_was_sent_fails_the_exchange_not_the_handshake(pki_server):
    pki_server.enqueue(Answer(drop="garbage"), Answer(drop="garbage"), Answer(drop="garbage"))
    failed = probe("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    assert failed["failure"] == "keldrow::client::KeldrowUnavailableException"
    assert "TLS failure during the exchange with 127.0.0.1:" in failed["chain"], failed["chain"]
    assert "No request was sent" not in failed["message"] + failed["chain"]
    assert len(pki_server.requests) == 3  # an I/O failure: a GET is tried again


def test_a_retry_that_gets_through_returns_its_answer(pki_server_http):
    pki_server_http.enqueue(Answer(drop="reset"))
    answered = probe("GET", pki_server_http.url(PUBLIC_KEY))
    assert answered["status"] == 200
    assert len(pki_server_http.requests) == 2


def test_other_methods_are_sent_once(pki_server):
    pki_server.enqueue(Answer(drop=True))
    failed = probe("POST", pki_server.url("/api/v1/auth/refresh"), "--json", '{"refreshToken":"r"}',
                   env=pki_server.env)
    assert failed["message"] == ("No whole answer came from the Keldrow server after the request was sent, after 1 "
                                 "attempt.")
    assert len(pki_server.requests) == 1


def test_every_request_carries_a_fresh_correlation_id(pki_server):
    first = probe("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    second = probe("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    sent = [request.correlation_id for request in pki_server.requests]
    assert sent == [first["correlationId"], second["correlationId"]]
    assert sent[0] != sent[1]


def test_request_headers_are_only_those_the_client_names(pki_server):
    probe("POST", pki_server.url("/api/v1/auth/logout"), "--json", '{"refreshToken":"r"}', "--token", "tok",
          env=pki_server.env)
    sent = pki_server.requests[0]
    names = sorted(name.lower() for name in sent.header_names())
    assert names == ["authorization", "content-length", "content-type", "host", "x-keldrow-correlation-id"]
    assert sent.header("Content-Type") == "application/json"
    assert sent.body == b'{"refreshToken":"r"}'


def test_a_refusal_keeps_the_servers_correlation_id_and_cleans_the_message(pki_server):
    message = "first line\r\n\tsecond line " + "x" * 300
    pki_server.enqueue(refusal(409, "VERSION_CONFLICT", message, headers={"X-Keldrow-Correlation-Id": "srv-1"}))
    refused = probe("GET", pki_server.url("/api/v1/users"), "--token", "t", env=pki_server.env)
    assert refused["failure"] == "keldrow::client::KeldrowHttpException"
    assert refused["statusCode"] == 409
    assert refused["errorCode"] == "VERSION_CONFLICT"
    assert refused["correlationId"] == "srv-1"
    assert refused["errorMessage"] == ("first line second line " + "x" * 300)[:240] + "..."


def test_plain_http_is_for_loopback_only(pki_server_http):
    answered = probe("GET", pki_server_http.url(PUBLIC_KEY))
    assert answered["status"] == 200
    refused = probe("GET", "http://192.0.2.1/api/v1/auth/public-key")
    assert refused["message"] == "Plain HTTP is only allowed for localhost/loopback TLS origins."


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_loopback_names_reach_the_server(pki_server, host):
    answered = probe("GET", pki_server.base_url_for(host) + PUBLIC_KEY, env=pki_server.env)
    assert answered["status"] == 200


def test_tofu_trusts_exactly_the_pinned_certificate(pki_server_factory, test_pki):
    server = pki_server_factory("self_signed")
    pinned = probe("GET", server.url(PUBLIC_KEY), "--trust", "tofu=" + test_pki.self_signed.pin)
    assert pinned["status"] == 200

    other = probe("GET", server.url(PUBLIC_KEY), "--trust", "tofu=" + test_pki.valid.pin)
    assert other["failure"] == "keldrow::client::tls::TlsTransportException"
    assert "The presented server certificate does not match the approved fingerprint." in other["chain"]
    assert len(server.requests) == 1


def test_tofu_refuses_an_expired_certificate_even_when_pinned(pki_server_factory, test_pki):
    server = pki_server_factory("expired")
    refused = probe("GET", server.url(PUBLIC_KEY), "--trust", "tofu=" + test_pki.expired.pin)
    assert refused["failure"] == "keldrow::client::tls::TlsTransportException"
    assert "The pinned server certificate is expired or not yet valid." in refused["chain"]


def test_tofu_looks_only_at_the_first_certificate(pki_server_factory, test_pki):
    server = pki_server_factory("other_leaf_first")
    refused = probe("GET", server.url(PUBLIC_KEY), "--trust", "tofu=" + test_pki.valid.pin)
    assert "does not match the approved fingerprint" in refused["chain"]


def test_tofu_ignores_the_host_name(pki_server_factory, test_pki):
    server = pki_server_factory("wrong_name")
    assert probe("GET", server.url(PUBLIC_KEY), "--trust", "tofu=" + test_pki.wrong_name.pin)["status"] == 200


def test_trust_store_trusts_only_its_own_anchors(pki_server, test_pki):
    answered = probe("GET", pki_server.url(PUBLIC_KEY), "--trust", f"store={test_pki.ca_pem_path}")
    assert answered["status"] == 200

    refused = probe("GET", pki_server.url(PUBLIC_KEY), "--trust", f"store={test_pki.other_ca_pem_path}")
    assert refused["failure"] == "keldrow::client::tls::TlsTransportException"
    assert refused["message"].startswith("TLS verification failed for ")


def test_an_unusable_trust_store_means_no_request(pki_server, tmp_path):
    missing = probe("GET", pki_server.url(PUBLIC_KEY), "--trust", f"store={tmp_path / 'missing.pem'}")
    assert missing["message"] == (f"Unable to configure TLS for https://127.0.0.1:{pki_server.port}."
                                  " No request was sent.")
    assert "Unable to construct the selected TLS trust context." in missing["chain"]
    assert pki_server.requests == []


def sink(*args, env=None):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb"}
    environment.update(env or {})
    return subprocess.run([os.environ["KELDROW_CLIENT_PROBE"], "request", *args, "--sink", "Ping failed"],
                          capture_output=True, text=True, env=environment, timeout=60)


def closed_port() -> int:
    with socket.socket() as probe_socket:
        probe_socket.bind(("127.0.0.1", 0))
        return probe_socket.getsockname()[1]


def test_the_sink_says_could_not_connect_only_when_no_connection_was_made(pki_server):
    result = sink("GET", f"https://127.0.0.1:{closed_port()}{PUBLIC_KEY}", env=pki_server.env)
    assert result.stderr.startswith("Could not connect to the backend after 3 attempts. Check that the server is"
                                    " running and try again. [correlationId=")
    assert result.stdout == "\nNext: check that the backend is running, then run `keldrow ping` again.\n"

    pki_server.enqueue(Answer(drop=True), Answer(drop=True), Answer(drop=True))
    result = sink("GET", pki_server.url(PUBLIC_KEY), env=pki_server.env)
    assert result.stderr.startswith("No whole answer arrived from the backend after the request was sent (3 "
                                    "attempts). Check that the server is running and try again. [correlationId=")
    assert result.stdout == "\nNext: check that the backend is running, then run `keldrow ping` again.\n"


def test_the_sink_shows_the_servers_correlation_id_of_a_refusal(pki_server):
    pki_server.enqueue(refusal(404, "NOT_FOUND", "No such user", headers={"X-Keldrow-Correlation-Id": "srv-42"}))
    result = sink("GET", pki_server.url("/api/v1/users"), "--token", "t", env=pki_server.env)
    assert "[correlationId=srv-42]" in result.stderr
    assert "No such user" in result.stderr
    assert "Next: " in result.stdout
