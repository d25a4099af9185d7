#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/Errors.h"

namespace keldrow::cli::service::leaf {

// A member the reader cannot decode: a header or data cut short, corrupt
// compressed data, a size or checksum that does not match its header, an
// encrypted member or an unknown compression method.
class LeafArchiveFormatError : public util::StateError {
  public:
    using util::StateError::StateError;
};

// Reads the server's leaf artifact ZIP as a stream of members from its start:
// local member headers in order, each followed by its data (stored or deflated)
// and, where the header says so, a data descriptor. The central directory is
// never consulted, so whatever follows the last member header (the central
// directory, garbage) ends the sequence, and bytes that hold no member header at
// all give no members.
//
// The archive is read in memory and nothing touches the file system, so hostile
// input can at worst raise one of the failures below.
//
//     LeafArchiveReader reader(bytes);
//     while (reader.next()) {
//         use(reader.name(), reader.readBounded());
//     }
class LeafArchiveReader {
  public:
    // Decompressed bytes a member may hold, counted as they are produced.
    static constexpr std::size_t memberLimit = 2'097'152;
    // Bytes produced between two checks of the limit.
    static constexpr std::size_t chunkSize = 8'192;

    explicit LeafArchiveReader(std::string_view archive) : archive_(archive) {}

    // Moves to the next member header. False at the end of the sequence: fewer
    // bytes than a header left, or no member header signature where one would
    // begin. Any data of the current member that was not read is decoded and
    // checked first. Fails with LeafArchiveFormatError for a header cut short or
    // an encrypted member.
    bool next();

    // The raw name bytes of the current member, as the header gives them.
    const std::string& name() const { return name_; }

    // Whether the name ends in "/" (a directory member, which holds no data).
    bool isDirectory() const { return !name_.empty() && name_.back() == '/'; }

    // The current member's decompressed bytes, checked against its header and
    // data descriptor. Fails with ArgumentError "leaf artifact ZIP entry exceeds
    // the size limit" as soon as more than `memberLimit` bytes come out, whatever
    // size the header declares, and with LeafArchiveFormatError when the member
    // cannot be decoded. A second call for the same member gives nothing.
    std::string readBounded();

  private:
    struct Header {
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        bool zip64 = false;
    };

    std::string readStored();
    std::string readDeflated();
    void readDataDescriptor(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size);
    void check(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) const;

    std::string_view archive_;
    std::size_t position_ = 0;
    std::string name_;
    Header header_;
    bool memberPending_ = false;
};

}  // namespace keldrow::cli::service::leaf
