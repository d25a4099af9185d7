"""The test PKI server: HTTP/1.1 on 127.0.0.1, over TLS or plain, in a thread
of the test process. It records every request and answers each one from, in
this order, the queue of scripted answers, the per-route scripts, and the
default handlers of `routes` over the in-memory `state`."""

from __future__ import annotations

import datetime
import json
import os
import shutil
import socket
import socketserver
import ssl
import struct
import tempfile
import threading
import time
import traceback
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from typing import Callable
from urllib.parse import parse_qs, urlsplit

from . import routes
from .certs import CertifiedKey
from .state import PkiState

CORRELATION_HEADER = "X-Keldrow-Correlation-Id"
DEFAULT = object()  # "the endpoint's default answer" in `Answer.body`


@dataclass
class RecordedAnswer:
    """What the server sent back to one request."""

    status: int
    headers: dict[str, str]
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers.items() if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body.decode("utf-8"))


@dataclass
class RecordedRequest:
    """One request as the server received it, and the answer it got (None while
    it is being answered, or when the connection was dropped)."""

    method: str
    target: str  # path and query as sent
    headers: list[tuple[str, str]]
    body: bytes
    received_at: float  # time.monotonic(), for measuring gaps
    received_wall: datetime.datetime
    tls: bool
    answer: RecordedAnswer | None = None

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> str:
        return urlsplit(self.target).query

    @property
    def query_params(self) -> dict[str, str]:
        """The first value of each query parameter, form-decoded."""
        return {k: v[0] for k, v in parse_qs(self.query, keep_blank_values=True).items()}

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def header_names(self) -> list[str]:
        return [k for k, _ in self.headers]

    @property
    def correlation_id(self) -> str | None:
        return self.header(CORRELATION_HEADER)

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def form(self) -> dict[str, str]:
        return {k: v[0] for k, v in parse_qs(self.text, keep_blank_values=True).items()}


@dataclass
class Answer:
    """A scripted answer. With `body` left at DEFAULT the endpoint's default answer
    is produced and then changed: `status` replaces its status, `extra` adds
    members and `missing` removes them (on each element of a JSON array),
    `transform` rewrites the decoded body (or a body of bytes, such as an
    archive, as it is), and `cut_inside` names a text member of the body whose
    value the encoded answer stops in the middle of (a body cut short inside a
    token or a credential). Otherwise `body` is sent as given:
    dict or list as JSON, str as text (Content-Type application/json unless
    `content_type` says otherwise), bytes raw, None as no body. `headers` are
    added to the answer; a value of None removes that header. `delay` waits
    before answering; `delay_sending` waits once the answer is made (its
    change of the server's state done) and before it is sent; `drop` closes
    the connection without an answer: True or "close" with a FIN, "reset"
    with a TCP reset, "garbage" after a bogus TLS record. `stall_after` sends the
    headers and only that many bytes of the body, sets the server's `stalled`
    event and holds the connection open until the server stops; `cut_after`
    sends as much and then breaks the answer off as `cut_how` says: "close"
    (a FIN), "notify" (a TLS close_notify, then a FIN), "reset" (a TCP
    reset), "garbage" (a bogus TLS record, or bytes that are no HTTP on a
    plain connection, then a FIN) or "stall" (as `stall_after`). `head_cut_after` names a header: the head is sent up to
    and with that header's line, without the rest and its empty line, and
    broken off the same way; `head_cut_at` sends that many bytes of the head
    (the status line's first) and breaks off the same way. `head_transform`
    rewrites the head's bytes, up to and with its empty line, before they are
    sent: a head that breaks the rules of HTTP."""

    status: int | None = None
    body: object = DEFAULT
    headers: dict = field(default_factory=dict)
    content_type: str | None = None
    extra: dict = field(default_factory=dict)
    missing: tuple = ()
    transform: Callable | None = None
    cut_inside: str | None = None
    delay: float = 0.0
    delay_sending: float = 0.0
    drop: bool | str = False
    stall_after: int | None = None
    cut_after: int | None = None
    cut_how: str = "close"
    head_cut_after: str | None = None
    head_cut_at: int | None = None
    head_transform: Callable | None = None


def refusal(status: int, code: str | None = None, message: str | None = None, **fields) -> Answer:
    """An answer with the refusal body {"code", "message"}."""
    return Answer(status=status, body={"code": code, "message": message}, **fields)


@dataclass
class Script:
    method: str
    route: routes.Route
    answer: Answer
    remaining: int | None  # None: every matching request

    def matches(self, request: RecordedRequest) -> bool:
        return (self.method in ("*", request.method)) and self.route.match(request.path) is not None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KeldrowTestPki/1.0"
    sys_version = ""
    timeout = 30
    owner: "PkiServer"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def version_string(self) -> str:
        return self.server_version

    def do_GET(self):
        self._dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def _read_body(self) -> bytes:
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _dispatch(self):
        owner = self.owner
        request = RecordedRequest(
            method=self.command, target=self.path, headers=list(self.headers.items()), body=self._read_body(),
            received_at=time.monotonic(), received_wall=datetime.datetime.now(datetime.timezone.utc),
            tls=isinstance(self.connection, ssl.SSLSocket),
        )
        owner._record(request)
        answer = owner._take_answer(request)
        if answer and answer.delay:
            owner._stopping.wait(answer.delay)
        if answer and answer.drop:
            self._break_off("close" if answer.drop is True else answer.drop)
            return
        try:
            status, body, content_type, headers = owner._render(request, answer)
        except Exception:  # a fault of the test server itself: answer 500 and keep it for the test
            owner.errors.append(traceback.format_exc())
            status, body, content_type, headers = 500, routes.encode_refusal(
                "INTERNAL_ERROR", "The test server failed."), "application/json", {}
        if answer and answer.delay_sending:
            owner._stopping.wait(answer.delay_sending)
        bodiless = status in (204, 304) or status < 200
        sent_headers = dict(headers)
        if not bodiless:
            if body and content_type and not any(k.lower() == "content-type" for k in headers):
                sent_headers["Content-Type"] = content_type
            sent_headers["Content-Length"] = str(len(body))
        request.answer = RecordedAnswer(status, sent_headers, b"" if bodiless else body)
        self.send_response(status)
        for name, value in sent_headers.items():
            self.send_header(name, value)
        if answer and (answer.head_cut_after is not None or answer.head_cut_at is not None):
            head = b"".join(self._headers_buffer)
            self._headers_buffer = []
            if answer.head_cut_at is not None:
                end = answer.head_cut_at
            else:
                line = head.lower().index(b"\r\n" + answer.head_cut_after.lower().encode() + b":") + 2
                end = head.index(b"\r\n", line) + 2
            self.wfile.write(head[:end])
            self.wfile.flush()
            self._break_off(answer.cut_how)
            return
        if answer and answer.head_transform is not None:
            self._headers_buffer.append(b"\r\n")
            head = b"".join(self._headers_buffer)
            self._headers_buffer = []
            self.wfile.write(answer.head_transform(head))
        else:
            self.end_headers()
        if body and not bodiless and self.command != "HEAD":
            if answer and (answer.stall_after is not None or answer.cut_after is not None):
                stalled = answer.stall_after is not None
                self.wfile.write(body[:answer.stall_after if stalled else answer.cut_after])
                self.wfile.flush()
                self._break_off("stall" if stalled else answer.cut_how)
                return
            self.wfile.write(body)

    def _break_off(self, how: str) -> None:
        if how == "stall":
            self.owner.stalled.set()
            self.owner._stopping.wait()
            self.close_connection = True
            return
        if how == "notify" and isinstance(self.connection, ssl.SSLSocket):
            # A TLS close_notify, as a server that ends its side of the exchange cleanly.
            try:
                self.connection.unwrap()
            except (ssl.SSLError, OSError):
                pass
        if how == "garbage":
            # Straight onto the socket, beside the TLS layer: an application data
            # record that no key decrypts.
            record = b"\x17\x03\x03\x00\x40" + bytes(range(0x40))
            try:
                os.write(self.connection.fileno(), record)
            except OSError:
                pass
        self._drop("reset" if how == "reset" else True)

    def _drop(self, mode):
        self.close_connection = True
        raw = self.connection
        try:
            if mode == "reset":
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
            else:
                raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _HttpServer(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = False

    def __init__(self, owner: "PkiServer", ssl_context: ssl.SSLContext | None):
        handler = type("Handler", (_Handler,), {"owner": owner})
        super().__init__(("127.0.0.1", 0), handler)
        self.owner = owner
        self.ssl_context = ssl_context

    def server_bind(self):
        # HTTPServer would look up the host's name here, which can stall.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        connection = request
        self.owner._track(connection, True)
        try:
            # Small answers would otherwise wait out the client's delayed ACK.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.ssl_context is not None:
                request.settimeout(10)
                try:
                    connection = self.ssl_context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as failure:
                    self.owner.handshake_failures.append(str(failure))
                    return
                self.owner._track(connection, True)
            self.RequestHandlerClass(connection, client_address, self)
        except OSError:
            pass  # the client went away
        finally:
            self.owner._track(connection, False)
            self.owner._track(request, False)
            _close_quietly(connection)

    def handle_error(self, request, client_address):
        self.owner.errors.append(traceback.format_exc())


def _close_quietly(sock) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class PkiServer:
    """The server object a test scripts and inspects. `identity` is the TLS
    server certificate with its key and chain; without one the server speaks
    plain HTTP."""

    def __init__(self, identity: CertifiedKey | None = None, *, state: PkiState | None = None,
                 ca_pem_path: Path | None = None):
        self.identity = identity
        self.ca_pem_path = ca_pem_path
        self.errors: list[str] = []
        self.handshake_failures: list[str] = []
        self._records: list[RecordedRequest] = []
        self._queue: list[Answer] = []
        self._scripts: list[Script] = []
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self.stalled = threading.Event()
        self._connections: set = set()
        self._httpd = _HttpServer(self, self._ssl_context(identity) if identity else None)
        self.state = state or PkiState(issuer=self.base_url)
        self._thread: threading.Thread | None = None

    # lifecycle ----------------------------------------------------------------
    @staticmethod
    def _ssl_context(identity: CertifiedKey) -> ssl.SSLContext:
        # The ssl module loads certificates and keys only from files.
        material = Path(tempfile.mkdtemp(prefix="keldrow-pki-"))
        try:
            cert_path, key_path = identity.write(material, "server")
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
        finally:
            shutil.rmtree(material, ignore_errors=True)
        return context

    def start(self) -> "PkiServer":
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.01},
                                        name=f"pki-server-{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._thread:
            self._httpd.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self._httpd.server_close()
        with self._lock:
            live = list(self._connections)
        for sock in live:
            _close_quietly(sock)

    def __enter__(self) -> "PkiServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _track(self, sock, live: bool) -> None:
        with self._lock:
            (self._connections.add if live else self._connections.discard)(sock)

    # addresses ----------------------------------------------------------------
    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def scheme(self) -> str:
        return "https" if self.identity else "http"

    @property
    def base_url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def base_url_for(self, host: str) -> str:
        """The base URL under another name of the loopback host ("localhost")."""
        return f"{self.scheme}://{host}:{self.port}"

    def url(self, path: str) -> str:
        return self.base_url + path

    @property
    def env(self) -> dict[str, str]:
        """Environment for a keldrow run that trusts the test CA through the
        system trust (SSL_CERT_FILE); empty for plain HTTP."""
        return {"SSL_CERT_FILE": str(self.ca_pem_path)} if self.identity and self.ca_pem_path else {}

    # recording ----------------------------------------------------------------
    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._records.append(request)
            self._lock.notify_all()

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._records)

    @property
    def last_request(self) -> RecordedRequest | None:
        with self._lock:
            return self._records[-1] if self._records else None

    def requests_to(self, method: str, path: str) -> list[RecordedRequest]:
        """The recorded requests of one method to a path or path pattern."""
        route = routes.Route(method, path, None)
        return [r for r in self.requests if r.method == method and route.match(r.path) is not None]

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list[RecordedRequest]:
        with self._lock:
            self._lock.wait_for(lambda: len(self._records) >= count, timeout)
            return list(self._records)

    def clear_requests(self) -> None:
        with self._lock:
            self._records.clear()

    # scripting ----------------------------------------------------------------
    def enqueue(self, *answers: Answer) -> None:
        """Each answer serves the next request, whatever its path, in order."""
        with self._lock:
            self._queue.extend(answers)

    def script(self, method: str, path: str, answer: Answer | None = None, *, times: int | None = None,
               **answer_fields) -> Script:
        """Answers requests of `method` ("*" for any) to `path` (a pattern such as
        "/api/v1/users/{userId}") with `answer`, or an Answer built from
        `answer_fields`; `times` limits how often. The latest script wins."""
        script = Script(method, routes.Route(method, path, None), answer or Answer(**answer_fields), times)
        with self._lock:
            self._scripts.insert(0, script)
        return script

    def clear_scripts(self) -> None:
        with self._lock:
            self._queue.clear()
            self._scripts.clear()

    def _take_answer(self, request: RecordedRequest) -> Answer | None:
        with self._lock:
            if self._queue:
                return self._queue.pop(0)
            for script in self._scripts:
                if script.matches(request):
                    if script.remaining is not None:
                        script.remaining -= 1
                        if script.remaining <= 0:
                            self._scripts.remove(script)
                    return script.answer
        return None

    # answering ----------------------------------------------------------------
    def _render(self, request: RecordedRequest, answer: Answer | None):
        if answer is None or answer.body is DEFAULT:
            with self.state.lock:
                reply = routes.dispatch(self, request)
            status, body, content_type, headers = reply.status, reply.body, reply.content_type, dict(reply.headers)
        else:
            status, body, content_type, headers = 200, answer.body, None, {}
        if answer is not None:
            if answer.status is not None:
                status = answer.status
            if isinstance(body, (dict, list)):
                body = _reshape(body, answer)
            elif answer.transform:
                body = answer.transform(body)
            if answer.content_type:
                content_type = answer.content_type
        data, default_type = _encode(body)
        if answer is not None and answer.cut_inside:
            data = _cut_inside(data, body, answer.cut_inside)
        headers.setdefault(CORRELATION_HEADER, _answer_correlation_id(request))
        if answer is not None:
            for name, value in answer.headers.items():
                for existing in [k for k in headers if k.lower() == name.lower()]:
                    del headers[existing]
                if value is not None:
                    headers[name] = value
        return status, data, content_type or default_type, headers


def _reshape(body, answer: Answer):
    def one(value):
        if isinstance(value, dict):
            value = {k: v for k, v in value.items() if k not in answer.missing}
            value.update(answer.extra)
        return value

    body = [one(item) for item in body] if isinstance(body, list) else one(body)
    return answer.transform(body) if answer.transform else body


def _cut_inside(data: bytes, body, member: str) -> bytes:
    """The encoded body up to the middle of the member's text value."""
    value = body.get(member) if isinstance(body, dict) else None
    if not isinstance(value, str) or len(value) < 2:
        raise ValueError(f"the answer has no text member {member!r} to cut")
    opening = (json.dumps(member, ensure_ascii=False) + ':"').encode("utf-8")
    start = data.index(_encode({member: value})[0][1:-1]) + len(opening)
    return data[:start + len(value.encode("utf-8")) // 2]


def _encode(body) -> tuple[bytes, str | None]:
    if body is None:
        return b"", None
    if isinstance(body, bytes):
        return body, "application/octet-stream"
    if isinstance(body, str):
        return body.encode("utf-8"), "application/json"
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8"), "application/json"


def _answer_correlation_id(request: RecordedRequest) -> str:
    """The request's id echoed back, or a fresh one when it sent none."""
    sent = request.correlation_id
    return sent if sent else str(uuid.uuid4())
