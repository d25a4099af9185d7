#include "cli/service/leaf/LeafArchiveReader.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>

namespace keldrow::cli::service::leaf {

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t longestComment = 0xFFFF;
constexpr std::uint16_t encryptedFlag = 0x0001;
constexpr std::uint16_t dataDescriptorFlag = 0x0008;
// Flag bits 5 and 6: patched data and strong encryption, which no reader here decodes.
constexpr std::uint16_t patchedDataFlag = 0x0020;
constexpr std::uint16_t strongEncryptionFlag = 0x0040;
// The highest "version needed to extract" that ZIP readers commonly accept (6.3).
constexpr std::uint16_t highestVersionNeeded = 63;
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;
constexpr std::uint32_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t zip64ExtraTag = 0x0001;
constexpr std::uint16_t unicodePathExtraTag = 0x7075;
constexpr std::uint16_t utf8NameFlag = 0x0800;
// Systems of the "version made by" field.
constexpr unsigned fatHost = 0;
constexpr unsigned hpfsHost = 6;
constexpr unsigned ntfsHost = 11;

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(le16(bytes, at)) | static_cast<std::uint32_t>(le16(bytes, at + 2))
                                                             << 16;
}

std::uint64_t le64(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint64_t>(le32(bytes, at)) | static_cast<std::uint64_t>(le32(bytes, at + 4))
                                                             << 32;
}

[[noreturn]] void tooLarge() {
    throw util::ArgumentError("leaf artifact ZIP entry exceeds the size limit");
}

[[noreturn]] void archiveTooLarge() {
    throw util::ArgumentError(std::string(LeafArchiveReader::archiveLimitMessage));
}

[[noreturn]] void malformed(const std::string& what) {
    throw LeafArchiveFormatError(what);
}

[[noreturn]] void disagrees() {
    malformed("ZIP central directory does not match the member headers");
}

std::uint32_t crc32Of(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - offset, 1U << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + offset), piece);
        offset += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// The fields that local and central headers share, in the same order: from
// `at`, the "version needed" field of either.
struct CommonFields {
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t compressedSize;
    std::uint64_t size;
    std::size_t nameLength;
    std::size_t extraLength;
};

CommonFields commonFields(std::string_view bytes, std::size_t at) {
    return {le16(bytes, at),      le16(bytes, at + 2),  le16(bytes, at + 4),  le32(bytes, at + 10),
            le32(bytes, at + 14), le32(bytes, at + 18), le16(bytes, at + 22), le16(bytes, at + 24)};
}

// What a header asks of its reader beyond stored or deflated data, refused
// wherever it stands, in the local header or only in the central directory,
// as other readers refuse it: encryption, patched data, a newer version.
void refuseUnsupported(const CommonFields& fields) {
    if ((fields.flags & (encryptedFlag | strongEncryptionFlag)) != 0) {
        malformed("encrypted ZIP entry not supported");
    }
    if ((fields.flags & patchedDataFlag) != 0) {
        malformed("ZIP entry of compressed patched data not supported");
    }
    // The low byte is the version; the high byte names a system.
    if ((fields.versionNeeded & 0xFF) > highestVersionNeeded) {
        malformed("ZIP entry needs a newer ZIP version (" + std::to_string(fields.versionNeeded & 0xFF) +
                  ")");
    }
}

// The extra fields of a header, checked as other readers would take them: each
// field within the area (zipfile refuses a corrupt one), at most one ZIP64
// field, and no Info-ZIP Unicode Path field, which unzip obeys in place of the
// header's name. Then reads the ZIP64 field, if there is one: the 64-bit values
// behind the markers, in the order of `slots`, each only where its slot holds
// the marker. Whether the field is there.
bool readExtraFields(std::string_view extra, std::initializer_list<std::uint64_t*> slots) {
    bool zip64 = false;
    for (std::size_t field = 0; field + 4 <= extra.size();) {
        const std::uint16_t tag = le16(extra, field);
        const std::size_t length = le16(extra, field + 2);
        if (field + 4 + length > extra.size()) {
            malformed("ZIP entry extra field is cut short");
        }
        if (tag == unicodePathExtraTag) {
            malformed("ZIP entry carries a second name in a Unicode Path extra field");
        }
        if (tag == zip64ExtraTag) {
            if (zip64) {
                malformed("ZIP entry has more than one ZIP64 extra field");
            }
            zip64 = true;
            std::size_t value = field + 4;
            for (std::uint64_t* slot : slots) {
                if (*slot == zip64Marker && value + 8 <= field + 4 + length) {
                    *slot = le64(extra, value);
                    value += 8;
                }
            }
        }
        field += 4 + length;
    }
    return zip64;
}

bool isAscii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
}

// A name of bytes past ASCII is read as UTF-8 only with the flag that says so;
// without it, zipfile reads it as code page 437.
void refuseUnmarkedName(std::string_view name, std::uint16_t flags) {
    if (!isAscii(name) && (flags & utf8NameFlag) == 0) {
        malformed("ZIP entry name is not marked as UTF-8");
    }
}

// Inflater state released on every path.
struct RawInflater {
    z_stream stream{};
    RawInflater() {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            malformed("zlib could not start inflating a ZIP member");
        }
    }
    ~RawInflater() { inflateEnd(&stream); }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;
};

}  // namespace

bool LeafArchiveReader::next() {
    if (memberPending_) {
        readBounded();
    }
    if (ended_) {
        return false;
    }
    if (!directoryRead_) {
        readCentralDirectory();
        directoryRead_ = true;
    }
    // From here on the archive is the members alone: the central directory
    // begins where they end.
    if (position_ == archive_.size()) {
        if (members_ != entries_.size()) {
            malformed("ZIP central directory lists more members than the archive holds");
        }
        ended_ = true;
        return false;
    }
    if (archive_.size() - position_ < 4 || le32(archive_, position_) != localHeaderSignature) {
        malformed("ZIP members do not end at their central directory");
    }
    if (archive_.size() - position_ < localHeaderSize) {
        malformed("ZIP member header is cut short");
    }
    if (++members_ > memberCountLimit) {
        archiveTooLarge();
    }
    if (members_ > entries_.size()) {
        malformed("ZIP central directory does not list every member");
    }
    const std::size_t at = position_;
    const CommonFields fields = commonFields(archive_, at + 4);
    Header header{fields.flags, fields.method, fields.crc, fields.compressedSize, fields.size};
    const std::size_t nameLength = fields.nameLength;
    const std::size_t extraLength = fields.extraLength;
    const std::size_t nameAt = at + localHeaderSize;
    if (archive_.size() - nameAt < nameLength + extraLength) {
        malformed("ZIP member header is cut short");
    }
    refuseUnsupported(fields);
    // The 64-bit sizes of a large member live in a ZIP64 extra field when the
    // header holds the marker in their place. The field's presence alone makes
    // the sizes of a data descriptor 64-bit: some streaming writers add it with
    // zero sizes in the header and no marker.
    header.zip64 = readExtraFields(archive_.substr(nameAt + nameLength, extraLength),
                                   {&header.size, &header.compressedSize});
    name_.assign(archive_.substr(nameAt, nameLength));
    refuseUnmarkedName(name_, fields.flags);
    const Entry& entry = entries_[members_ - 1];
    if (entry.offset != at || entry.name != name_ || entry.method != header.method) {
        disagrees();
    }
    header_ = header;
    position_ = nameAt + nameLength + extraLength;
    memberPending_ = true;
    return true;
}

std::string LeafArchiveReader::readBounded() {
    if (!memberPending_) {
        return {};
    }
    memberPending_ = false;
    switch (header_.method) {
        case stored:
            return readStored();
        case deflated:
            return readDeflated();
        default:
            malformed("invalid ZIP compression method " + std::to_string(header_.method));
    }
}

std::string LeafArchiveReader::readStored() {
    const bool described = (header_.flags & dataDescriptorFlag) != 0;
    // The sizes of a described member follow its data: stored, its length must
    // be known before, from its header or else its central directory entry.
    std::uint64_t length = header_.compressedSize;
    if (described && length == 0) {
        length = entries_[members_ - 1].compressedSize;
    } else if (!described && header_.compressedSize != header_.size) {
        malformed("stored ZIP member sizes differ");
    }
    // Read chunk by chunk as a stream would: more than a limit present trips
    // that limit before a cut-off is noticed.
    const std::size_t present = std::min<std::uint64_t>(length, archive_.size() - position_);
    count(present, 0);
    if (present < length) {
        malformed("unexpected end of a stored ZIP member");
    }
    std::string data(archive_.substr(position_, present));
    position_ += present;
    if (described) {
        readDataDescriptor(crc32Of(data), present, present);
    } else {
        check(crc32Of(data), present, present);
    }
    return data;
}

std::string LeafArchiveReader::readDeflated() {
    RawInflater inflater;
    z_stream& z = inflater.stream;
    const std::string_view input = archive_.substr(position_);
    std::string data;
    std::array<char, chunkSize> chunk;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t left = input.size() - consumed;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        const uInt offered = z.avail_in;
        status = inflate(&z, Z_NO_FLUSH);
        consumed += offered - z.avail_in;
        const std::size_t produced = chunk.size() - z.avail_out;
        if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
            status == Z_STREAM_ERROR) {
            malformed("corrupt deflated ZIP member");
        }
        count(produced, data.size());
        data.append(chunk.data(), produced);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(produced));
        // With fresh room for output every round, no progress means the input ran out.
        if (status == Z_BUF_ERROR) {
            malformed("unexpected end of a deflated ZIP member");
        }
    }
    position_ += consumed;
    if ((header_.flags & dataDescriptorFlag) != 0) {
        readDataDescriptor(static_cast<std::uint32_t>(crc), consumed, data.size());
    } else {
        check(static_cast<std::uint32_t>(crc), consumed, data.size());
    }
    return data;
}

void LeafArchiveReader::readDataDescriptor(std::uint32_t crc, std::uint64_t compressedSize,
                                           std::uint64_t size) {
    // The signature is optional; the sizes are 64-bit for a zip64 member.
    if (archive_.size() - position_ >= 4 && le32(archive_, position_) == dataDescriptorSignature) {
        position_ += 4;
    }
    const std::size_t sizeWidth = header_.zip64 ? 8 : 4;
    if (archive_.size() - position_ < 4 + 2 * sizeWidth) {
        malformed("ZIP data descriptor is cut short");
    }
    // The header of a described member holds zeros, or the values that follow.
    const Header local = header_;
    if ((local.crc != 0 && local.crc != crc) ||
        (local.compressedSize != 0 && local.compressedSize != compressedSize) ||
        (local.size != 0 && local.size != size)) {
        malformed("ZIP member header does not match its data descriptor");
    }
    header_.crc = le32(archive_, position_);
    header_.compressedSize = header_.zip64 ? le64(archive_, position_ + 4) : le32(archive_, position_ + 4);
    header_.size = header_.zip64 ? le64(archive_, position_ + 12) : le32(archive_, position_ + 8);
    position_ += 4 + 2 * sizeWidth;
    check(crc, compressedSize, size);
}

void LeafArchiveReader::count(std::size_t produced, std::size_t memberBytes) {
    if (memberBytes + produced > memberLimit) {
        tooLarge();
    }
    if (total_ + produced > totalLimit) {
        archiveTooLarge();
    }
    total_ += produced;
}

void LeafArchiveReader::readCentralDirectory() {
    // The end record is the last one in the archive, as other readers find it
    // searching back from the end, and it closes the archive: only its comment
    // may follow it. Another one that would close it too (hidden in that
    // comment, or the comment hidden behind it) could be read instead by a
    // reader that takes the first that fits. The walk of the members does not
    // always see that: the later record's directory may list the same members
    // and hide the earlier record, its directory and its members in an entry's
    // comment. The archive would mean two things, and is refused.
    std::optional<std::size_t> end;
    if (archive_.size() >= endRecordSize) {
        const std::size_t last = archive_.size() - endRecordSize;
        const std::size_t first = last - std::min(last, longestComment);
        for (std::size_t at = last + 1; at-- > first;) {
            if (le32(archive_, at) != endSignature) {
                continue;
            }
            const bool closes = le16(archive_, at + 20) == last - at;
            if (!end) {
                if (!closes) {
                    malformed("ZIP end of central directory record does not end the archive");
                }
                end = at;
            } else if (closes) {
                malformed("ZIP archive has more than one end of central directory record");
            }
        }
    }
    if (!end) {
        malformed("ZIP archive has no end of central directory record");
    }
    // A ZIP64 end record, found through the locator right before the end record,
    // would hold the values in full, and readers disagree on when to believe it
    // over the end record (unzip only for fields that hold the marker, zipfile
    // only when no extensible data precedes its locator). A leaf archive is far
    // below the sizes that need it: refused rather than read one way of several.
    if (*end >= zip64LocatorSize && le32(archive_, *end - zip64LocatorSize) == zip64LocatorSignature) {
        malformed("ZIP64 end of central directory record not supported");
    }
    const std::uint64_t disk = le16(archive_, *end + 4);
    const std::uint64_t directoryDisk = le16(archive_, *end + 6);
    const std::uint64_t entriesHere = le16(archive_, *end + 8);
    const std::uint64_t entries = le16(archive_, *end + 10);
    const std::uint64_t size = le32(archive_, *end + 12);
    const std::uint64_t offset = le32(archive_, *end + 16);
    const std::size_t directoryEnd = *end;
    if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
        malformed("ZIP archive spans more than one disk");
    }
    if (entries > memberCountLimit) {
        archiveTooLarge();
    }
    if (offset > directoryEnd || directoryEnd - offset != size) {
        malformed("ZIP central directory does not end at its end record");
    }
    std::size_t at = offset;
    for (std::uint64_t index = 0; index < entries; ++index) {
        if (directoryEnd - at < centralHeaderSize || le32(archive_, at) != centralHeaderSignature) {
            malformed("ZIP central directory is cut short");
        }
        const CommonFields fields = commonFields(archive_, at + 6);
        const std::size_t nameLength = fields.nameLength;
        const std::size_t extraLength = fields.extraLength;
        const std::size_t commentLength = le16(archive_, at + 32);
        const std::size_t nameAt = at + centralHeaderSize;
        if (directoryEnd - nameAt < nameLength + extraLength + commentLength) {
            malformed("ZIP central directory is cut short");
        }
        refuseUnsupported(fields);
        // An entry on another disk, or one unzip would make a link, a device or
        // a pipe, is something else to other readers than the file written here.
        if (le16(archive_, at + 34) != 0) {
            malformed("ZIP archive spans more than one disk");
        }
        const std::uint32_t fileType = (le32(archive_, at + 38) >> 16) & S_IFMT;
        if (fileType != 0 && fileType != S_IFREG && fileType != S_IFDIR) {
            malformed("ZIP entry is neither a file nor a directory");
        }
        Entry entry{.name = std::string(archive_.substr(nameAt, nameLength)),
                    .method = fields.method,
                    .crc = fields.crc,
                    .compressedSize = fields.compressedSize,
                    .size = fields.size,
                    .offset = le32(archive_, at + 42)};
        refuseUnmarkedName(entry.name, fields.flags);
        // unzip reads the name of an entry made on FAT, HPFS or NTFS in the
        // OEM code page, whatever its flag says.
        const unsigned host = le16(archive_, at + 4) >> 8;
        if (!isAscii(entry.name) && (host == fatHost || host == hpfsHost || host == ntfsHost)) {
            malformed("ZIP entry name past ASCII made on a system other readers take for an OEM code page");
        }
        readExtraFields(archive_.substr(nameAt + nameLength, extraLength),
                        {&entry.size, &entry.compressedSize, &entry.offset});
        if (entry.size == zip64Marker || entry.compressedSize == zip64Marker || entry.offset == zip64Marker) {
            malformed("ZIP central directory entry lacks its ZIP64 sizes");
        }
        entries_.push_back(std::move(entry));
        at = nameAt + nameLength + extraLength + commentLength;
    }
    if (at != directoryEnd) {
        malformed("ZIP central directory does not match its end record");
    }
    archive_ = archive_.substr(0, offset);
}

void LeafArchiveReader::check(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) const {
    if (size != header_.size) {
        malformed("invalid ZIP entry size");
    }
    if (compressedSize != header_.compressedSize) {
        malformed("invalid ZIP entry compressed size");
    }
    if (crc != header_.crc) {
        malformed("invalid ZIP entry CRC");
    }
    checkEntry(crc, compressedSize, size);
}

void LeafArchiveReader::checkEntry(std::uint32_t crc, std::uint64_t compressedSize,
                                   std::uint64_t size) const {
    const Entry& entry = entries_[members_ - 1];
    if (entry.crc != crc || entry.compressedSize != compressedSize || entry.size != size) {
        disagrees();
    }
}

}  // namespace keldrow::cli::service::leaf
