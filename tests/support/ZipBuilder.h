#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keldrow::testing {

// Builds ZIP archives member by member, byte by byte, so that a test can make
// each header tell the truth or lie: sizes and checksums can be overridden, data
// can be cut, members can carry a data descriptor. `finish` appends a central
// directory that repeats what the local headers say, unless a member's
// `central...` fields or the count given to `finish` make it tell another story.
class ZipBuilder {
  public:
    struct Member {
        std::string name;
        std::string data;
        bool deflate = true;
        bool dataDescriptor = false;                  // sizes and CRC after the data, zero in the header
        std::uint16_t flags = 0x0800;                 // UTF-8 names
        std::optional<std::uint16_t> method{};        // override of the header's method
        std::optional<std::uint32_t> declaredSize{};  // override of the uncompressed size
        std::optional<std::uint32_t> declaredCrc{};   // override of the CRC
        std::optional<std::size_t> cutDataTo{};       // keep only this many data bytes
        // A ZIP64 extra field in the local header holding both sizes (zero with a
        // data descriptor, whose sizes are then 64-bit); `zip64Markers` puts the
        // 0xFFFFFFFF markers in the header's size fields.
        bool zip64 = false;
        bool zip64Markers = false;
        // With a data descriptor, the header keeps the sizes (and a zero CRC), as
        // Info-ZIP's zip -fd writes them.
        bool sizesWithDescriptor = false;
        // Overrides of what the central directory entry says.
        std::optional<std::string> centralName{};
        std::optional<std::uint32_t> centralCompressedSize{};
        std::optional<std::uint32_t> centralCrc{};
        std::optional<std::uint32_t> centralOffset{};
        std::optional<std::uint16_t> centralFlags{};          // instead of the local header's
        std::uint16_t versionNeeded = 20;                     // of the local header
        std::optional<std::uint16_t> centralVersionNeeded{};  // instead of the local header's
        bool leftOutOfCentral = false;
        bool centralOnly = false;    // an entry in the directory, no member in the archive
        std::string extra{};         // extra fields of the local header, after any ZIP64 one
        std::string centralExtra{};  // extra fields of the central directory entry
        std::string centralComment{};
        std::uint16_t centralDisk = 0;         // the disk the member starts on
        std::uint32_t externalAttributes = 0;  // Unix mode in the high 16 bits
        std::uint16_t madeBy = 20;             // system (high byte) and version: 2.0 on FAT
    };

    ZipBuilder& add(Member member) {
        const std::string payload = member.deflate ? rawDeflate(member.data) : member.data;
        std::string body = member.cutDataTo ? payload.substr(0, *member.cutDataTo) : payload;
        const std::uint32_t crc = member.declaredCrc.value_or(crcOf(member.data));
        const std::uint32_t size =
            member.declaredSize.value_or(static_cast<std::uint32_t>(member.data.size()));
        const auto compressed = static_cast<std::uint32_t>(payload.size());
        const std::uint16_t flags =
            static_cast<std::uint16_t>(member.flags | (member.dataDescriptor ? 0x0008 : 0));
        const std::uint16_t method = member.method.value_or(member.deflate ? 8 : 0);
        const auto offset = static_cast<std::uint32_t>(out_.size());
        const std::size_t localStart = out_.size();
        std::string extra;
        if (member.zip64) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, member.dataDescriptor ? 0 : size);
            put64(extra, member.dataDescriptor ? 0 : compressed);
        }
        extra += member.extra;
        const auto headerSize = [&](std::uint32_t value) -> std::uint32_t {
            return member.zip64Markers                                    ? 0xFFFFFFFF
                   : member.dataDescriptor && !member.sizesWithDescriptor ? 0
                                                                          : value;
        };
        put32(out_, 0x04034b50);
        put16(out_, member.versionNeeded);
        put16(out_, flags);
        put16(out_, method);
        put32(out_, 0);  // time and date
        put32(out_, member.dataDescriptor ? 0 : crc);
        put32(out_, headerSize(compressed));
        put32(out_, headerSize(size));
        put16(out_, static_cast<std::uint16_t>(member.name.size()));
        put16(out_, static_cast<std::uint16_t>(extra.size()));
        out_ += member.name;
        out_ += extra;
        out_ += body;
        if (member.dataDescriptor) {
            put32(out_, 0x08074b50);
            put32(out_, crc);
            if (member.zip64) {
                put64(out_, compressed);
                put64(out_, size);
            } else {
                put32(out_, compressed);
                put32(out_, size);
            }
        }
        if (member.centralOnly) {
            out_.resize(localStart);
        }
        if (member.leftOutOfCentral) {
            return *this;
        }
        put32(central_, 0x02014b50);
        put16(central_, member.madeBy);
        put16(central_, member.centralVersionNeeded.value_or(member.versionNeeded));
        put16(central_, member.centralFlags.value_or(flags));
        put16(central_, method);
        put32(central_, 0);
        put32(central_, member.centralCrc.value_or(crc));
        put32(central_, member.centralCompressedSize.value_or(compressed));
        put32(central_, size);
        const std::string centralName = member.centralName.value_or(member.name);
        put16(central_, static_cast<std::uint16_t>(centralName.size()));
        put16(central_, static_cast<std::uint16_t>(member.centralExtra.size()));
        put16(central_, static_cast<std::uint16_t>(member.centralComment.size()));
        put16(central_, member.centralDisk);
        put16(central_, 0);  // internal attributes
        put32(central_, member.externalAttributes);
        put32(central_, member.centralOffset.value_or(offset));
        central_ += centralName;
        central_ += member.centralExtra;
        central_ += member.centralComment;
        ++count_;
        return *this;
    }

    ZipBuilder& file(std::string name, std::string data, bool deflate = true) {
        return add(Member{.name = std::move(name), .data = std::move(data), .deflate = deflate});
    }

    ZipBuilder& raw(std::string_view bytes) {
        out_ += bytes;
        return *this;
    }

    // The local members only, as written so far.
    const std::string& localPart() const { return out_; }
    // The central directory entries so far.
    const std::string& centralPart() const { return central_; }

    // The members, then the central directory and its end record, which counts
    // `count` entries when given, else those of the directory, and ends with
    // `comment`.
    std::string finish(std::optional<std::uint16_t> count = std::nullopt,
                       std::string_view comment = {}) const {
        return out_ + central_ +
               endRecord(count.value_or(static_cast<std::uint16_t>(count_)), central_.size(), out_.size(),
                         comment.size()) +
               std::string(comment);
    }

    // An end record on disk 0 of a directory of `count` entries and `size`
    // bytes at `offset`, announcing a comment of `commentLength` bytes.
    static std::string endRecord(std::uint16_t count, std::size_t size, std::size_t offset,
                                 std::size_t commentLength = 0) {
        std::string record;
        put32(record, 0x06054b50);
        put32(record, 0);
        put16(record, count);
        put16(record, count);
        put32(record, static_cast<std::uint32_t>(size));
        put32(record, static_cast<std::uint32_t>(offset));
        put16(record, static_cast<std::uint16_t>(commentLength));
        return record;
    }

    // One extra field: its tag, its length and `data`.
    static std::string extraField(std::uint16_t tag, std::string_view data) {
        std::string field;
        put16(field, tag);
        put16(field, static_cast<std::uint16_t>(data.size()));
        field += data;
        return field;
    }

    static std::string rawDeflate(std::string_view data) {
        z_stream z{};
        if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2");
        }
        std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        if (status != Z_STREAM_END) {
            throw std::runtime_error("deflate");
        }
        return out;
    }

    static std::uint32_t crcOf(std::string_view data) {
        return static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    }

    static void put16(std::string& out, std::uint16_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>(value >> 8);
    }
    static void put32(std::string& out, std::uint32_t value) {
        put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
        put16(out, static_cast<std::uint16_t>(value >> 16));
    }
    static void put64(std::string& out, std::uint64_t value) {
        put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
        put32(out, static_cast<std::uint32_t>(value >> 32));
    }

  private:
    std::string out_;
    std::string central_;
    std::size_t count_ = 0;
};

}  // namespace keldrow::testing
