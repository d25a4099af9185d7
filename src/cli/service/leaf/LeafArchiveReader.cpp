#include "cli/service/leaf/LeafArchiveReader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace keldrow::cli::service::leaf {

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t longestComment = 0xFFFF;
constexpr std::uint16_t encryptedFlag = 0x0001;
constexpr std::uint16_t dataDescriptorFlag = 0x0008;
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;
constexpr std::uint32_t zip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t zip64ExtraTag = 0x0001;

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
    if (archive_.size() - position_ < 4 || le32(archive_, position_) != localHeaderSignature) {
        requireArchiveEnd();
        ended_ = true;
        return false;
    }
    if (archive_.size() - position_ < localHeaderSize) {
        malformed("ZIP member header is cut short");
    }
    if (++members_ > memberCountLimit) {
        archiveTooLarge();
    }
    const std::size_t at = position_;
    Header header;
    header.flags = le16(archive_, at + 6);
    header.method = le16(archive_, at + 8);
    header.crc = le32(archive_, at + 14);
    header.compressedSize = le32(archive_, at + 18);
    header.size = le32(archive_, at + 22);
    const std::size_t nameLength = le16(archive_, at + 26);
    const std::size_t extraLength = le16(archive_, at + 28);
    const std::size_t nameAt = at + localHeaderSize;
    if (archive_.size() - nameAt < nameLength + extraLength) {
        malformed("ZIP member header is cut short");
    }
    if ((header.flags & encryptedFlag) != 0) {
        malformed("encrypted ZIP entry not supported");
    }
    if ((header.flags & dataDescriptorFlag) != 0 && header.method != deflated) {
        malformed("only DEFLATED entries can have a data descriptor");
    }
    // The 64-bit sizes of a large member live in a ZIP64 extra field when the
    // header holds the marker in their place. The field's presence alone makes
    // the sizes of a data descriptor 64-bit: some streaming writers add it with
    // zero sizes in the header and no marker.
    const std::string_view extra = archive_.substr(nameAt + nameLength, extraLength);
    for (std::size_t offset = 0; offset + 4 <= extra.size();) {
        const std::uint16_t tag = le16(extra, offset);
        const std::size_t length = le16(extra, offset + 2);
        if (offset + 4 + length > extra.size()) {
            break;
        }
        if (tag == zip64ExtraTag) {
            std::size_t field = offset + 4;
            if (header.size == zip64Marker && field + 8 <= offset + 4 + length) {
                header.size = le64(extra, field);
                field += 8;
            }
            if (header.compressedSize == zip64Marker && field + 8 <= offset + 4 + length) {
                header.compressedSize = le64(extra, field);
            }
            header.zip64 = true;
            break;
        }
        offset += 4 + length;
    }
    name_.assign(archive_.substr(nameAt, nameLength));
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
    if (header_.compressedSize != header_.size) {
        malformed("stored ZIP member sizes differ");
    }
    // Read chunk by chunk as a stream would: more than a limit present trips
    // that limit before a cut-off is noticed.
    const std::size_t present = std::min<std::uint64_t>(header_.size, archive_.size() - position_);
    count(present, 0);
    if (present < header_.size) {
        malformed("unexpected end of a stored ZIP member");
    }
    std::string data(archive_.substr(position_, present));
    position_ += present;
    check(crc32Of(data), present, present);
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

void LeafArchiveReader::requireArchiveEnd() const {
    // Where the members end, the central directory begins (or, for an archive
    // without members, the end record); anything else is not a ZIP archive, or
    // one cut short, possibly exactly after a member.
    const std::size_t left = archive_.size() - position_;
    const std::uint32_t signature = left >= 4 ? le32(archive_, position_) : 0;
    if (signature != centralHeaderSignature && signature != zip64EndSignature && signature != endSignature) {
        malformed("ZIP members do not end at a central directory");
    }
    // The end record closes the archive: only its comment may follow it.
    if (left >= endRecordSize) {
        const std::size_t last = archive_.size() - endRecordSize;
        const std::size_t first = std::max(position_, last - std::min(last, longestComment));
        for (std::size_t at = last + 1; at-- > first;) {
            if (le32(archive_, at) == endSignature && le16(archive_, at + 20) == last - at) {
                return;
            }
        }
    }
    malformed("ZIP archive has no end of central directory record");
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
}

}  // namespace keldrow::cli::service::leaf
