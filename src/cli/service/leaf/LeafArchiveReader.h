#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
// and, where the header says so, a data descriptor. The archive must agree with
// itself, as every other ZIP reader sees it through its central directory: the
// end record, the last in the archive as other readers find it, must close it;
// its central directory must begin where the walk of the members ends and list
// exactly those members, in their order, at their offsets, under the same
// names, methods, sizes and checksums. An entry that asks for encryption,
// patched data or a ZIP version above 6.3, in its local header or only in the
// directory, is refused, and so is one that other readers would take for
// something else: a name past ASCII without the UTF-8 flag or made on a system
// whose names unzip reads in an OEM code page, a second name in a Unicode Path
// extra field, a corrupt extra field or two ZIP64 ones, an entry on another
// disk or marked as a link or a device, and a ZIP64 end record, which readers
// believe over the end record in different cases (a leaf archive never needs
// one). A body that is not a ZIP archive, one cut short (even exactly at a
// member boundary) and one whose directory tells another story are refused
// rather than read as fewer or other members. All members together are
// bounded too, in bytes and in number, so no archive unpacks to more than
// `totalLimit` bytes in `memberCountLimit` files, whatever its headers declare.
//
// A stored member with a data descriptor is read with the size its local
// header gives, or else its central directory entry.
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
    // Decompressed bytes all members may hold together, counted the same way.
    static constexpr std::size_t totalLimit = 16'777'216;
    // Member headers an archive may hold, directory members included.
    static constexpr std::size_t memberCountLimit = 64;
    // The ArgumentError of an archive past its bounds: its own size, the total
    // its members unpack to, or their number.
    static constexpr std::string_view archiveLimitMessage =
        "leaf artifact ZIP is empty or exceeds the size limit";
    // Bytes produced between two checks of the limit.
    static constexpr std::size_t chunkSize = 8'192;

    explicit LeafArchiveReader(std::string_view archive) : archive_(archive) {}

    // Moves to the next member header. False at the end of the sequence, where
    // the central directory (or, with no members, the end record) begins. Any
    // data of the current member that was not read is decoded and checked first.
    // The first call reads the end record and the central directory. Fails with
    // LeafArchiveFormatError for an archive without its end record, a central
    // directory that cannot be read or does not match the members, a header cut
    // short, an encrypted member, or a walk that ends anywhere but at the central
    // directory; with ArgumentError `archiveLimitMessage` for a member, or a
    // directory entry, past `memberCountLimit`.
    bool next();

    // The raw name bytes of the current member, as the header gives them.
    const std::string& name() const { return name_; }

    // Whether the name ends in "/" (a directory member, which holds no data).
    bool isDirectory() const { return !name_.empty() && name_.back() == '/'; }

    // The current member's decompressed bytes, checked against its header and
    // data descriptor. Fails with ArgumentError "leaf artifact ZIP entry exceeds
    // the size limit" as soon as more than `memberLimit` bytes come out, whatever
    // size the header declares, with ArgumentError `archiveLimitMessage` as soon
    // as all members together pass `totalLimit`, and with LeafArchiveFormatError
    // when the member cannot be decoded. A second call for the same member gives
    // nothing.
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

    // One entry of the central directory.
    struct Entry {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;  // of its local header
    };

    std::string readStored();
    std::string readDeflated();
    void readDataDescriptor(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size);
    void check(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) const;
    void checkEntry(std::uint32_t crc, std::uint64_t compressedSize, std::uint64_t size) const;
    void count(std::size_t produced, std::size_t memberBytes);
    void readCentralDirectory();

    std::string_view archive_;
    std::size_t position_ = 0;
    std::string name_;
    Header header_;
    bool memberPending_ = false;
    bool ended_ = false;
    bool directoryRead_ = false;
    std::vector<Entry> entries_;
    std::size_t members_ = 0;
    std::size_t total_ = 0;
};

}  // namespace keldrow::cli::service::leaf
