"""Leaf certificates issued under a scope's active intermediate, their
revocation, and artifact archives for the tests: honest ones made with
zipfile and hostile ones crafted byte by byte."""

from __future__ import annotations

import datetime
import io
import ipaddress
import struct
import zipfile
import zlib
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from . import certs
from .world import Refusal, conflict, instant, new_id, now

if TYPE_CHECKING:
    from .accounts import User
    from .cas import Family

@dataclass
class Leaf:
    name: str
    common_name: str
    sans: list[tuple[str, str]]
    certified: certs.CertifiedKey
    intermediate_id: str
    environment: str
    id: str = field(default_factory=new_id)
    issuance_id: str = field(default_factory=new_id)
    status: str = "ACTIVE"
    created_at: datetime.datetime = field(default_factory=now)
    version: int = 0
    revoked_at: datetime.datetime | None = None
    revoke_reason: str | None = None

    def summary_record(self) -> dict:
        c = self.certified
        return {
            "id": self.id, "issuanceId": self.issuance_id, "environment": self.environment, "name": self.name,
            "intermediateId": self.intermediate_id, "subjectDn": c.subject_dn,
            "sans": [{"type": t, "value": v} for t, v in self.sans], "keyAlgorithm": c.algorithm,
            "serialNumber": certs.serial_text(c.certificate), "fingerprintSha256": c.fingerprint,
            "notBefore": instant(c.not_before), "notAfter": instant(c.not_after), "status": self.status,
            "createdAt": instant(self.created_at), "version": self.version, "revokedAt": instant(self.revoked_at),
            "revokeReason": self.revoke_reason,
        }


class Leaves:
    """The leaf part of the state (issued leaves live in their family)."""

    def issue_leaf(self, team: str = "default", environment: str = "default", *, name: str = "Test leaf",
                   common_name: str = "localhost", sans=(("DNS", "localhost"),), algorithm: str = "ecdsa-p256",
                   days: int = 90, actor: User | None = None) -> Leaf:
        family = self.family(team, environment)
        if family is None or not family.leaf_issuance_ready:
            raise Refusal(409, "LEAF_ISSUANCE_NOT_READY", "Leaf issuance is not ready for this scope.")
        intermediate = family.active_intermediate
        for kind, value in sans:
            if kind == "IP":
                try:
                    ipaddress.ip_address(value)
                except ValueError:
                    raise Refusal(400, "VALIDATION_FAILED", f"Invalid IP subject alternative name: {value}")
        issued = certs.leaf_certificate(intermediate.certified, common_name, sans, algorithm=algorithm, days=days)
        leaf = Leaf(name=name, common_name=common_name, sans=[tuple(s) for s in sans], certified=issued,
                    intermediate_id=intermediate.id, environment=environment)
        family.leaves.append(leaf)
        self.add_audit_event("LEAF_CERTIFICATE_ISSUED", team, environment, "LEAF_ISSUANCE", leaf.issuance_id, name,
                             actor_user_id=actor.id if actor else None)
        return leaf

    def leaves(self, team: str, environment: str) -> list[Leaf]:
        return [leaf for family in self.all_families(team, environment) for leaf in family.leaves]

    def find_leaf(self, issuance_id: str) -> tuple[Family, Leaf]:
        for history in self.families.values():
            for family in history:
                for leaf in family.leaves:
                    if leaf.issuance_id == issuance_id:
                        return family, leaf
        raise Refusal(404, "LEAF_NOT_FOUND", "No such leaf issuance.")

    def revoke_leaf(self, issuance_id: str, expected_version, reason, *, actor: User | None = None,
                    correlation_id: str | None = None) -> Leaf:
        family, leaf = self.find_leaf(issuance_id)
        if leaf.status == "REVOKED":
            raise Refusal(409, "LEAF_ALREADY_REVOKED", "The leaf certificate is already revoked.")
        if expected_version != leaf.version:
            raise conflict()
        self._revoke_leaf(leaf, reason, now())
        self.add_audit_event("LEAF_CERTIFICATE_REVOKED", family.team, family.environment, "LEAF_ISSUANCE",
                             leaf.issuance_id, leaf.name, actor_user_id=actor.id if actor else None,
                             reason_code="OPERATOR_REQUESTED", correlation_id=correlation_id, reason=reason)
        return leaf

    @staticmethod
    def _revoke_leaf(leaf: Leaf, reason, moment) -> None:
        if leaf.status != "REVOKED":
            leaf.status, leaf.revoked_at, leaf.revoke_reason = "REVOKED", moment, reason
            leaf.version += 1


# --- artifact archives, honest and hostile -----------------------------------------

def zip_archive(files: dict[str, bytes], *, compression: int = zipfile.ZIP_DEFLATED, force_zip64: bool = False,
                streamed: bool = False) -> bytes:
    """An archive made the ordinary way, with Python's zipfile (names in order).
    `force_zip64` gives every member ZIP64 extras; `streamed` writes to a stream
    that cannot seek, as a streaming writer does: sizes and CRC then follow each
    member's data in a data descriptor."""
    buffer = io.BytesIO()
    target = _Unseekable(buffer) if streamed else buffer
    with zipfile.ZipFile(target, "w", compression) as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            with archive.open(info, "w", force_zip64=force_zip64) as member:
                member.write(data)
    return buffer.getvalue()


class _Unseekable(io.RawIOBase):
    def __init__(self, buffer: io.BytesIO):
        self._buffer = buffer

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        return self._buffer.write(data)

    def flush(self) -> None:
        pass


def local_member(name: bytes, data: bytes, *, deflate: bool = True, declared_size: int | None = None,
                 declared_crc: int | None = None, cut_to: int | None = None, flags: int = 0x0800,
                 extra: bytes = b"") -> bytes:
    """One local member header and its data, crafted byte by byte so that a test
    can make the header lie (sizes, CRC) or the data stop short. No central
    directory entry: `closed` adds one."""
    if deflate:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        payload = compressor.compress(data) + compressor.flush()
    else:
        payload = data
    crc = zlib.crc32(data) if declared_crc is None else declared_crc
    size = len(data) if declared_size is None else declared_size
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8 if deflate else 0, 0, 0, crc, len(payload), size,
                         len(name), len(extra))
    return header + name + extra + (payload if cut_to is None else payload[:cut_to])


def central_entry(member: bytes, offset: int, *, comment: bytes = b"", extra: bytes = b"", flags: int | None = None,
                  disk: int = 0, mode: int = 0) -> bytes:
    """The central directory entry that repeats what the local header at the
    start of `member` says, for a member at `offset`, with the entry's own
    `comment`, `extra` fields, `flags` when given, start `disk` and Unix `mode`."""
    _, version, local_flags, method, time, date, crc, compressed, size, name_length, _ = struct.unpack(
        "<IHHHHHIIIHH", member[:30])
    name = member[30:30 + name_length]
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314 if mode else 20, version,
                       local_flags if flags is None else flags, method, time, date, crc, compressed, size,
                       name_length, len(extra), len(comment), disk, 0, mode << 16, offset) + name + extra + comment


def end_record(count: int, size: int, offset: int, comment_length: int = 0) -> bytes:
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, comment_length)


def closed(members: bytes, count: int | None = None, *, base: int = 0) -> bytes:
    """Crafted members closed the way a ZIP archive ends: a central directory
    that repeats what each local header says (so that a refusal is about the
    member itself) and the end record pointing at it, counting `count` entries
    when given, else as many as there are. `base` is where the members will
    stand in the whole (offsets count from the start of the whole)."""
    central, offset, entries = b"", 0, 0
    while members[offset:offset + 4] == b"PK\x03\x04":
        _, version, flags, method, time, date, crc, compressed, size, name_length, extra_length = struct.unpack(
            "<IHHHHHIIIHH", members[offset:offset + 30])
        central += central_entry(members[offset:], base + offset)
        offset += 30 + name_length + extra_length + compressed
        entries += 1
    count = entries if count is None else count
    return members + central + end_record(count, len(central), base + len(members))


def commented(archive: bytes, comment: bytes) -> bytes:
    """The archive with `comment` as the comment of its end record."""
    assert archive[-22:-18] == b"PK\x05\x06" and archive[-2:] == b"\0\0"
    return archive[:-2] + struct.pack("<H", len(comment)) + comment


def hidden_end_record(archive: bytes, name: str, data: bytes, tail: bytes = b"") -> bytes:
    """The archive whose end record's comment holds another member `name` with
    `data`, a central directory naming it and a second end record, then
    `tail`: readers that search back from the end for the end record (unzip,
    Python's zipfile) read the other member."""
    return commented(archive, closed(local_member(name.encode(), data), base=len(archive)) + tail)


def reflagged_in_directory(archive: bytes, *, flags: int = 0, version: int | None = None) -> bytes:
    """The archive whose first central directory entry has `flags` set and, when
    given, `version` as its "version needed to extract"; the local header is
    left as it was."""
    entry = archive.index(b"PK\x01\x02")
    needed, old_flags = struct.unpack("<HH", archive[entry + 6:entry + 10])
    changed = struct.pack("<HH", needed if version is None else version, old_flags | flags)
    return archive[:entry + 6] + changed + archive[entry + 10:]


def one_entry_more(archive: bytes) -> bytes:
    """The archive whose central directory lists its first entry twice, the
    copy under another name of the same length, and whose end record counts
    it: one entry more than the archive holds members."""
    directory = archive.index(b"PK\x01\x02")
    end = archive.rindex(b"PK\x05\x06")
    name_length, extra_length, comment_length = struct.unpack("<HHH", archive[directory + 28:directory + 34])
    entry = archive[directory:directory + 46 + name_length + extra_length + comment_length]
    copy = entry[:46] + b"x" + entry[47:]
    count, size = struct.unpack("<H", archive[end + 10:end + 12])[0] + 1, end - directory + len(copy)
    record = archive[end:end + 8] + struct.pack("<HHI", count, count, size) + archive[end + 16:]
    return archive[:end] + copy + record


def renamed_in_directory(archive: bytes, name: str, other: str) -> bytes:
    """The archive with `name` replaced by `other` (as long) in its central
    directory only: what unzip and Python's zipfile see, not the local header."""
    assert len(name) == len(other)
    directory = archive.index(b"PK\x01\x02")
    return archive[:directory] + archive[directory:].replace(name.encode(), other.encode())


def resized_in_directory(archive: bytes, more: int) -> bytes:
    """The archive whose first central directory entry gives both sizes `more`
    bytes larger than the member's."""
    entry = archive.index(b"PK\x01\x02")
    compressed, size = struct.unpack("<II", archive[entry + 20:entry + 28])
    return archive[:entry + 20] + struct.pack("<II", compressed + more, size + more) + archive[entry + 28:]


def counted_in_end_record(archive: bytes, count: int) -> bytes:
    """The archive whose end record counts `count` entries."""
    end = archive.rindex(b"PK\x05\x06")
    return archive[:end + 8] + struct.pack("<HH", count, count) + archive[end + 12:]


def padded_archive(size: int, top: str = "leaf-padded") -> bytes:
    """A complete archive of exactly `size` bytes: one certificate member, then
    stored padding members, none larger than the member limit."""
    def build(padding: int) -> bytes:
        files = {f"{top}/leaf-cert.pem": b"-----BEGIN CERTIFICATE-----\n"}
        for index in range(5):
            files[f"{top}/pad-{index}"] = b"G" * (padding // 5 + (1 if index < padding % 5 else 0))
        return zip_archive(files, compression=zipfile.ZIP_STORED)
    return build(size - len(build(0)))


ARCHIVE_LIMIT = 8 * 1024 * 1024
MEMBER_LIMIT = 2 * 1024 * 1024
TOTAL_LIMIT = 16 * 1024 * 1024
MEMBER_COUNT_LIMIT = 64


def hostile_archives(escape_target: str, top: str = "leaf-hostile") -> dict[str, bytes]:
    """Archives the client must refuse, by what is wrong with them. An absolute
    name points at `escape_target`, which a test puts in its own directory."""
    good = local_member(f"{top}/leaf-cert.pem".encode(), b"-----BEGIN CERTIFICATE-----\n")
    honest = zip_archive({f"{top}/leaf-cert.pem": b"-----BEGIN CERTIFICATE-----\n"})
    return {
        "central directory naming another file": renamed_in_directory(honest, "leaf-cert.pem", "evil-cert.pem"),
        "central directory with other sizes": resized_in_directory(
            zip_archive({f"{top}/leaf-cert.pem": b"C" * 64}, compression=zipfile.ZIP_STORED), 1),
        "end record counting 5 entries for 1 member": counted_in_end_record(honest, 5),
        "parent escape": closed(good + local_member(b"../escaped.txt", b"evil"), 2),
        "nested escape": closed(good + local_member(f"{top}/../../escaped.txt".encode(), b"evil"), 2),
        "absolute name": closed(good + local_member(escape_target.encode(), b"evil"), 2),
        "backslash": closed(good + local_member(f"{top}\\..\\escaped.txt".encode(), b"evil"), 2),
        "embedded NUL": closed(good + local_member(f"{top}/leaf-key.pem\0/../../escaped.txt".encode(), b"evil"), 2),
        "duplicate": closed(good + local_member(f"{top}/leaf-cert.pem".encode(), b"again"), 2),
        "member inflating past its limit": closed(good + local_member(
            f"{top}/leaf-key.pem".encode(), b"\0" * (MEMBER_LIMIT + 1), declared_size=100), 2),
        "members inflating past their total": zip_archive(
            {f"{top}/{index}": b"\0" * 2_000_000 for index in range(50)}),
        "more members than the limit": zip_archive(
            {f"{top}/{index}": b"x" for index in range(MEMBER_COUNT_LIMIT + 1)}),
        "truncated member": good + local_member(f"{top}/leaf-key.pem".encode(), bytes(range(256)) * 8, cut_to=5),
        "truncated central directory": zip_archive({f"{top}/leaf-cert.pem": b"C", f"{top}/leaf-key.pem": b"K"})[:-30],
        "cut at a member boundary": good + local_member(f"{top}/leaf-key.pem".encode(), b"K"),
        "not a ZIP archive": b'{"issuanceId": "broken JSON',
        "wrong CRC": closed(good + local_member(f"{top}/leaf-key.pem".encode(), b"key", declared_crc=1), 2),
        "8 MiB + 1 byte": padded_archive(ARCHIVE_LIMIT + 1, top),
        **unreadable_as_others_read(top),
    }


def unreadable_as_others_read(top: str = "leaf-hostile") -> dict[str, bytes]:
    """Archives that unzip or Python's zipfile read otherwise than their local
    headers say, or refuse."""
    honest = zip_archive({f"{top}/leaf-cert.pem": b"REAL CERT"})
    return {
        "a second end record hidden in the comment": hidden_end_record(honest, f"{top}/leaf-cert.pem",
                                                                      b"OTHER CERT"),
        "a hidden end record and bytes after it": hidden_end_record(honest, f"{top}/leaf-cert.pem", b"OTHER CERT",
                                                                    b"tail"),
        "encrypted in the directory only": reflagged_in_directory(honest, flags=0x0001),
        "flag bit 5 in the directory only": reflagged_in_directory(honest, flags=0x0020),
        "flag bit 6 in the directory only": reflagged_in_directory(honest, flags=0x0040),
        "version 6.4 needed in the directory only": reflagged_in_directory(honest, version=64),
        "one directory entry more than the members": one_entry_more(honest),
    }


def zip64_locator(record: int) -> bytes:
    return struct.pack("<IIQI", 0x07064B50, 0, record, 1)


def zip64_end_record(size: int, offset: int, extensible: int = 0) -> bytes:
    """A ZIP64 end record on disk 0 of one entry, announcing `extensible` bytes
    of extensible data after it."""
    return struct.pack("<IQHHIIQQQQ", 0x06064B50, 44 + extensible, 45, 45, 0, 0, 1, 1, size, offset)


def with_zip64_end_record(archive: bytes) -> bytes:
    """The one-entry archive with a ZIP64 end record and its locator before its
    end record, every value in agreement."""
    end = archive.rindex(b"PK\x05\x06")
    size, offset = struct.unpack("<II", archive[end + 12:end + 20])
    return archive[:end] + zip64_end_record(size, offset) + zip64_locator(end) + archive[end:]


def zip64_hiding_a_second_directory(name: str, data: bytes, other: bytes) -> bytes:
    """The member `name` with `data` and its directory A; a ZIP64 end record
    pointing at A whose extensible data holds another member of the same name
    with `other` and its directory B, B's entry comment being the ZIP64
    locator; the end record pointing at B."""
    first = zip_archive({name: data})
    record = first.rindex(b"PK\x05\x06")
    size, offset = struct.unpack("<II", first[record + 12:record + 20])
    hidden_at = record + len(zip64_end_record(0, 0))
    member = local_member(name.encode(), other)
    directory = central_entry(member, hidden_at, comment=zip64_locator(record))
    return (first[:record] + zip64_end_record(size, offset, len(member) + len(directory) - 20) + member + directory
            + end_record(1, len(directory), hidden_at + len(member)))


def ending_twice(name: str, data: bytes, other: bytes) -> bytes:
    """The member `name` with `data`, then its directory, whose entry comment
    hides another member of that name with `other`, its directory and an end
    record pointing there that ends the archive too (its comment is the last end
    record, which points at the first directory): readers that search back from
    the end read `data`, one that takes the first end record to fit reads
    `other`."""
    member = local_member(name.encode(), data)
    hidden_at = len(member) + 46 + len(name)
    hidden = local_member(name.encode(), other)
    hidden_directory = central_entry(hidden, hidden_at)
    comment = hidden + hidden_directory + end_record(1, len(hidden_directory), hidden_at + len(hidden), 22)
    directory = central_entry(member, 0, comment=comment)
    return member + directory + end_record(1, len(directory), len(member))


def one_member(name: bytes, data: bytes, *, flags: int = 0x0800, local_extra: bytes = b"",
               central_extra: bytes = b"", central_flags: int | None = None, disk: int = 0, mode: int = 0) -> bytes:
    """One deflated member and its directory entry, each header with its own
    extra fields and flags; the entry with its start `disk` and Unix `mode`."""
    member = local_member(name, data, flags=flags, extra=local_extra)
    directory = central_entry(member, 0, extra=central_extra, flags=central_flags, disk=disk, mode=mode)
    return member + directory + end_record(1, len(directory), len(member))


def extra_field(tag: int, data: bytes) -> bytes:
    return struct.pack("<HH", tag, len(data)) + data


def unicode_path(header_name: bytes, name: str) -> bytes:
    """The Info-ZIP Unicode Path extra field naming `name` for a header named
    `header_name` (unzip takes it when the checksum of the header name fits)."""
    return extra_field(0x7075, struct.pack("<BI", 1, zlib.crc32(header_name)) + name.encode())
