#include "cli/service/leaf/LeafArchiveReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/ZipBuilder.h"

namespace keldrow::cli::service::leaf {
namespace {

using testing::ZipBuilder;
using Members = std::vector<std::pair<std::string, std::string>>;

Members readAll(std::string_view archive) {
    LeafArchiveReader reader(archive);
    Members members;
    while (reader.next()) {
        std::string name = reader.name();
        members.emplace_back(std::move(name), reader.readBounded());
    }
    return members;
}

constexpr std::size_t zip64LocatorSize = 20;

std::string zip64Locator(std::size_t record) {
    std::string locator;
    ZipBuilder::put32(locator, 0x07064b50);
    ZipBuilder::put32(locator, 0);  // the disk of the record
    ZipBuilder::put64(locator, record);
    ZipBuilder::put32(locator, 1);  // disks in all
    return locator;
}

// A ZIP64 end record on disk 0 of one entry, announcing `extensible` bytes of
// extensible data after it.
std::string zip64EndRecord(std::size_t directorySize, std::size_t directoryOffset, std::size_t extensible) {
    std::string record;
    ZipBuilder::put32(record, 0x06064b50);
    ZipBuilder::put64(record, 44 + extensible);
    ZipBuilder::put32(record, 45 | 45 << 16);  // version made by and needed
    ZipBuilder::put64(record, 0);              // this disk and the directory's
    ZipBuilder::put64(record, 1);
    ZipBuilder::put64(record, 1);
    ZipBuilder::put64(record, directorySize);
    ZipBuilder::put64(record, directoryOffset);
    return record;
}

// One member, its directory, a ZIP64 end record and its locator, and the end
// record, every value in agreement.
std::string withAgreeingZip64EndRecord(const std::string& name) {
    ZipBuilder zip;
    zip.file(name, "REAL CERT");
    const std::string& directory = zip.centralPart();
    const std::size_t record = zip.localPart().size() + directory.size();
    return zip.localPart() + directory + zip64EndRecord(directory.size(), zip.localPart().size(), 0) +
           zip64Locator(record) + ZipBuilder::endRecord(1, directory.size(), zip.localPart().size());
}

// The member and its directory A, then a ZIP64 end record pointing at A whose
// extensible data holds another member of the same name and its directory B,
// whose entry comment is the ZIP64 locator; the end record points at B. unzip
// and Python's zipfile read the other member.
std::string withZip64EndRecordHidingASecondDirectory(const std::string& name) {
    ZipBuilder real;
    real.file(name, "REAL CERT");
    std::string archive = real.localPart() + real.centralPart();
    const std::size_t record = archive.size();
    const std::size_t hiddenAt = record + zip64EndRecord(0, 0, 0).size();
    ZipBuilder other;
    other.raw(std::string(hiddenAt, '\0'))
        .add({.name = name, .data = "OTHER CERT", .centralComment = zip64Locator(record)});
    const std::string member = other.localPart().substr(hiddenAt);
    const std::string& directory = other.centralPart();
    archive += zip64EndRecord(real.centralPart().size(), real.localPart().size(),
                              member.size() + directory.size() - zip64LocatorSize);
    return archive + member + directory +
           ZipBuilder::endRecord(1, directory.size(), hiddenAt + member.size());
}

TEST(LeafArchiveReaderTest, ReadsStoredDeflatedAndDescribedMembersInHeaderOrder) {
    const std::string big(100'000, 'x');
    const std::string archive = ZipBuilder()
                                    .file("leaf-a/", "")
                                    .file("leaf-a/leaf-cert.pem", "-----BEGIN CERTIFICATE-----\n", false)
                                    .file("leaf-a/manifest.json", "{\"issuanceId\":\"x\"}")
                                    .add({.name = "leaf-a/big.bin", .data = big, .dataDescriptor = true})
                                    .add({.name = "leaf-a/empty", .data = "", .deflate = false})
                                    .finish();
    const Members expected{{"leaf-a/", ""},
                           {"leaf-a/leaf-cert.pem", "-----BEGIN CERTIFICATE-----\n"},
                           {"leaf-a/manifest.json", "{\"issuanceId\":\"x\"}"},
                           {"leaf-a/big.bin", big},
                           {"leaf-a/empty", ""}};
    EXPECT_EQ(readAll(archive), expected);

    LeafArchiveReader reader(archive);
    ASSERT_TRUE(reader.next());
    EXPECT_TRUE(reader.isDirectory());
    // Skipping a member's data still finds the next header.
    ASSERT_TRUE(reader.next());
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.name(), "leaf-a/manifest.json");
}

TEST(LeafArchiveReaderTest, TheWalkEndsAtTheCentralDirectoryOfAnArchiveClosedByItsEndRecord) {
    const std::string archive = ZipBuilder().file("a", "1").file("b", "2").finish();
    std::string commented = archive;
    commented[commented.size() - 2] = 7;  // the comment length of the end record
    commented += "comment";
    const std::vector<std::pair<std::string, std::size_t>> complete{
        {ZipBuilder().finish(), 0},  // no members: only the end record
        {archive, 2},
        {commented, 2},
        {ZipBuilder().add({.name = "a", .data = "1", .dataDescriptor = true}).finish(), 1},
        // ZIP64 extras: sizes behind the header's markers, or a 64-bit data descriptor whether the header
        // holds markers or zeros.
        {ZipBuilder().add({.name = "a", .data = "1", .zip64 = true, .zip64Markers = true}).finish(), 1},
        {ZipBuilder()
             .add({.name = "a", .data = "12", .dataDescriptor = true, .zip64 = true, .zip64Markers = true})
             .add({.name = "b", .data = "3", .dataDescriptor = true, .zip64 = true})
             .finish(),
         2},
    };
    for (const auto& [bytes, count] : complete) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(readAll(bytes).size(), count);
    }

    const std::string member = ZipBuilder().file("a", "1").localPart();
    const std::string endRecord = ZipBuilder().finish();
    const std::vector<std::pair<std::string, std::string>> incomplete{
        {"nothing", ""},
        {"not a zip archive", "garbage that is not a zip archive at all, not even close"},
        {"JSON", "{\"broken\": "},
        {"junk before the first member", "junk" + member},
        {"cut exactly after a member", member},
        {"cut inside the central directory",
         archive.substr(0, ZipBuilder().file("a", "1").file("b", "2").localPart().size() + 10)},
        {"cut inside the end record", archive.substr(0, archive.size() - 1)},
        {"garbage after the last member", member + "trailing garbage after the last member"},
        {"a header signature, fewer than 30 bytes", member + std::string("PK\x03\x04", 4) + "short"},
        {"a central directory without its end record", archive.substr(0, archive.size() - endRecord.size())},
        {"bytes after the end record", archive + "x"},
        {"an end record before the members", endRecord + member},
    };
    for (const auto& [label, bytes] : incomplete) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(bytes), LeafArchiveFormatError);
    }
}

TEST(LeafArchiveReaderTest, StoredMembersWithDataDescriptorsAreReadWithTheSizesTheArchiveKnows) {
    const std::string data = "-----BEGIN PRIVATE KEY-----\nstored, then described\n";
    // The header holds zeros (the central directory knows the size), or the sizes as zip -fd keeps them.
    for (const bool sizesInHeader : {false, true}) {
        SCOPED_TRACE(sizesInHeader);
        const std::string archive = ZipBuilder()
                                        .add({.name = "d/key.pem",
                                              .data = data,
                                              .deflate = false,
                                              .dataDescriptor = true,
                                              .sizesWithDescriptor = sizesInHeader})
                                        .file("d/cert.pem", "C", false)
                                        .finish();
        EXPECT_EQ(readAll(archive), (Members{{"d/key.pem", data}, {"d/cert.pem", "C"}}));
    }
    const auto size = static_cast<std::uint32_t>(data.size());
    const std::vector<std::pair<std::string, ZipBuilder::Member>> refused{
        {"a directory size too small",
         {.name = "a",
          .data = data,
          .deflate = false,
          .dataDescriptor = true,
          .centralCompressedSize = size - 1}},
        {"a directory size too large",
         {.name = "a",
          .data = data,
          .deflate = false,
          .dataDescriptor = true,
          .centralCompressedSize = size + 1}},
        {"a header size unlike its descriptor's",
         {.name = "a",
          .data = data,
          .deflate = false,
          .dataDescriptor = true,
          .declaredSize = size + 1,
          .sizesWithDescriptor = true}},
    };
    for (const auto& [label, member] : refused) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(ZipBuilder().add(member).file("b", "B").finish()), LeafArchiveFormatError);
    }
}

// Every other reader (unzip, Python's zipfile) sees the archive through its
// central directory: one that tells another story than the headers is refused.
TEST(LeafArchiveReaderTest, TheCentralDirectoryMustAgreeWithTheMembers) {
    const auto twoMembers = [](ZipBuilder::Member second) {
        return ZipBuilder().file("leaf-a/leaf-cert.pem", "certificate").add(std::move(second));
    };
    const ZipBuilder::Member key{.name = "leaf-a/leaf-key.pem", .data = "key material"};
    const std::string honest = twoMembers(key).finish();
    EXPECT_EQ(readAll(honest).size(), 2U);
    const auto with = [&](auto change) {
        ZipBuilder::Member member = key;
        change(member);
        return twoMembers(member).finish();
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another name", with([](auto& m) { m.centralName = "leaf-a/evil-key.pem"; })},
        {"another CRC", with([](auto& m) { m.centralCrc = 7; })},
        {"another compressed size", with([](auto& m) { m.centralCompressedSize = 3; })},
        {"another offset", with([](auto& m) { m.centralOffset = 0; })},
        {"a member left out", with([](auto& m) { m.leftOutOfCentral = true; })},
        {"an end record counting 5 entries for 2", twoMembers(key).finish(5)},
        {"an end record counting 1 entry for 2", twoMembers(key).finish(1)},
        {"a directory past the members", twoMembers(key).raw("junk").finish()},
        // Each of the two members is read and checked; only the count is left.
        {"a directory of exactly one entry more",
         twoMembers(key).add({.name = "leaf-a/other.pem", .data = "x", .centralOnly = true}).finish()},
    };
    for (const auto& [label, archive] : cases) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(archive), LeafArchiveFormatError);
    }
}

// The end record is found as other readers find it, searching back from the
// end, and must end the archive.
TEST(LeafArchiveReaderTest, TheEndRecordIsTheLastInTheArchiveAndEndsIt) {
    const std::string name = "leaf-a/leaf-cert.pem";
    const std::string real = ZipBuilder().file(name, "REAL CERT").finish();
    // Another member, its directory and its end record, as they would stand in
    // the comment of the real end record.
    const std::string other = ZipBuilder()
                                  .raw(std::string(real.size(), '\0'))
                                  .file(name, "OTHER CERT")
                                  .finish()
                                  .substr(real.size());
    const auto withComment = [&](const std::string& comment) {
        return ZipBuilder().file(name, "REAL CERT").finish(std::nullopt, comment);
    };
    EXPECT_EQ(readAll(withComment("issued by the server")), (Members{{name, "REAL CERT"}}));
    // An earlier end record that ends the archive too, its comment the last end
    // record, whose directory lists the real member and hides in that entry's
    // comment the other member, its directory and the earlier end record. The
    // walk of the members agrees with the last directory; only the two records
    // that both end the archive tell of the other reading.
    const std::size_t hiddenAt = ZipBuilder().file(name, "REAL CERT").localPart().size() + 46 + name.size();
    ZipBuilder hidden;
    hidden.raw(std::string(hiddenAt, '\0')).file(name, "OTHER CERT");
    const std::string hiddenMember = hidden.localPart().substr(hiddenAt);
    const std::string endsTwice = [&] {
        ZipBuilder zip;
        zip.add({.name = name,
                 .data = "REAL CERT",
                 .centralComment = hiddenMember + hidden.centralPart() +
                                   ZipBuilder::endRecord(1, hidden.centralPart().size(),
                                                         hiddenAt + hiddenMember.size(), 22)});
        return zip.finish();
    }();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"an earlier end record that also ends the archive", endsTwice},
        {"a second end record hidden in the comment", withComment(other)},
        {"a hidden end record with bytes after it", withComment(other + "tail")},
        {"a comment shorter than the bytes after it", real + "x"},
    };
    for (const auto& [label, archive] : cases) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(archive), LeafArchiveFormatError);
    }
}

// Entries that unzip or Python's zipfile take for something else than the
// walk of the members reads: another directory, another name, another kind of
// file. Each is refused.
TEST(LeafArchiveReaderTest, ArchivesThatOtherReadersReadOtherwiseAreRefused) {
    const std::string name = "leaf-z/leaf-cert.pem";
    const auto archive = [&](auto change) {
        ZipBuilder::Member member{.name = name, .data = "REAL CERT"};
        change(member);
        return ZipBuilder().add(std::move(member)).finish();
    };
    const std::string unicodePath =
        ZipBuilder::extraField(0x7075, std::string("\x01\0\0\0\0", 5) + "leaf-z/x");
    const std::string timestamp = ZipBuilder::extraField(0x5455, std::string("\x01\0\0\0\0", 5));
    const std::string zip64Sizes = ZipBuilder::extraField(0x0001, std::string(16, '\0'));
    const std::vector<std::pair<std::string, std::string>> read{
        {"a UTF-8 name with its flag, made on Unix", archive([](auto& m) {
             m.name = "leaf-z/\xC3\xA9.pem";
             m.madeBy = 0x0314;
         })},
        {"an ASCII name without the flag", archive([](auto& m) { m.flags = 0; })},
        {"a timestamp extra field", archive([&](auto& m) { m.extra = m.centralExtra = timestamp; })},
        {"Unix attributes of a regular file",
         archive([](auto& m) { m.externalAttributes = 0100644U << 16; })},
        {"Unix attributes of a directory", archive([](auto& m) { m.externalAttributes = 040755U << 16; })},
    };
    for (const auto& [label, bytes] : read) {
        SCOPED_TRACE(label);
        EXPECT_EQ(readAll(bytes).size(), 1U);
    }
    const std::vector<std::pair<std::string, std::string>> refused{
        {"a ZIP64 end record hiding a second directory", withZip64EndRecordHidingASecondDirectory(name)},
        {"a ZIP64 end record agreeing with the end record", withAgreeingZip64EndRecord(name)},
        {"a Unicode Path field in the local header", archive([&](auto& m) { m.extra = unicodePath; })},
        {"a Unicode Path field in the directory only",
         archive([&](auto& m) { m.centralExtra = unicodePath; })},
        {"a name past ASCII without the UTF-8 flag", archive([](auto& m) {
             m.name = "leaf-z/\xC3\xA9.pem";
             m.flags = 0;
         })},
        {"the UTF-8 flag in the local header only", archive([](auto& m) {
             m.name = "leaf-z/\xC3\xA9.pem";
             m.madeBy = 0x0314;
             m.centralFlags = 0;
         })},
        // unzip reads it in the OEM code page, flag or not.
        {"a UTF-8 name made on FAT", archive([](auto& m) { m.name = "leaf-z/\xC3\xA9.pem"; })},
        {"a UTF-8 name made on NTFS", archive([](auto& m) {
             m.name = "leaf-z/\xC3\xA9.pem";
             m.madeBy = 0x0B14;
         })},
        {"an extra field longer than the extra area",
         archive([&](auto& m) { m.centralExtra = timestamp.substr(0, timestamp.size() - 1); })},
        {"an extra field longer than the local extra area",
         archive([&](auto& m) { m.extra = timestamp.substr(0, timestamp.size() - 1); })},
        {"two ZIP64 extra fields", archive([&](auto& m) { m.centralExtra = zip64Sizes + zip64Sizes; })},
        {"a member on another disk", archive([](auto& m) { m.centralDisk = 1; })},
        {"a member unzip makes a link", archive([](auto& m) { m.externalAttributes = 0120777U << 16; })},
        {"a member unzip makes a pipe", archive([](auto& m) { m.externalAttributes = 010644U << 16; })},
    };
    for (const auto& [label, bytes] : refused) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(bytes), LeafArchiveFormatError);
    }
}

// What a reader must support to extract an entry is refused wherever it is
// asked for, also in the central directory alone, where other readers look.
TEST(LeafArchiveReaderTest, EntriesAskingForWhatNoReaderHereSupportsAreRefused) {
    const auto archive = [](auto change) {
        ZipBuilder::Member member{.name = "leaf-a/leaf-cert.pem", .data = "certificate"};
        change(member);
        return ZipBuilder().add(std::move(member)).finish();
    };
    EXPECT_EQ(readAll(archive([](auto& m) { m.versionNeeded = 63; })).size(), 1U);
    EXPECT_EQ(readAll(archive([](auto& m) { m.versionNeeded = 0x0314; })).size(), 1U);  // 2.0, made on Unix
    const std::vector<std::pair<std::string, std::string>> cases{
        {"encrypted in the directory only", archive([](auto& m) { m.centralFlags = 0x0801; })},
        {"patched data (bit 5) in the directory only", archive([](auto& m) { m.centralFlags = 0x0820; })},
        {"strong encryption (bit 6) in the directory only",
         archive([](auto& m) { m.centralFlags = 0x0840; })},
        {"patched data in the local header", archive([](auto& m) { m.flags = 0x0820; })},
        {"strong encryption in the local header", archive([](auto& m) { m.flags = 0x0840; })},
        {"version 6.4 needed in the directory only", archive([](auto& m) { m.centralVersionNeeded = 64; })},
        {"version 6.4 needed in the local header", archive([](auto& m) { m.versionNeeded = 64; })},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(bytes), LeafArchiveFormatError);
    }
}

TEST(LeafArchiveReaderTest, AllMembersTogetherAreBoundedInBytesAndInNumber) {
    const std::string limit(LeafArchiveReader::archiveLimitMessage);
    const auto failureOf = [](const std::string& archive) -> std::string {
        try {
            readAll(archive);
            return "";
        } catch (const util::ArgumentError& failure) {
            return failure.what();
        }
    };
    ZipBuilder many;
    many.file("d/", "");
    for (std::size_t i = 1; i < LeafArchiveReader::memberCountLimit; ++i) {
        many.file("d/" + std::to_string(i), "x");
    }
    EXPECT_EQ(readAll(many.finish()).size(), LeafArchiveReader::memberCountLimit);  // directories count
    EXPECT_EQ(failureOf(ZipBuilder(many).file("d/one-more", "x").finish()), limit);

    // Eight members at the member limit fill the total exactly; one byte more is refused, stored or
    // deflated, whatever the headers declare.
    const std::string full(LeafArchiveReader::memberLimit, '\0');
    ZipBuilder exact;
    for (int i = 0; i < 8; ++i) {
        exact.add({.name = "m" + std::to_string(i), .data = full, .deflate = i % 2 == 0});
    }
    const Members members = readAll(exact.finish());
    ASSERT_EQ(members.size(), 8U);
    EXPECT_EQ(members.back().second.size(), full.size());
    EXPECT_EQ(failureOf(ZipBuilder(exact).file("over", "1").finish()), limit);
    EXPECT_EQ(failureOf(ZipBuilder(exact).file("over", "1", false).finish()), limit);
    EXPECT_EQ(failureOf(ZipBuilder(exact).add({.name = "over", .data = "1", .declaredSize = 0}).finish()),
              limit);

    // A bomb of 50 members of 2,000,000 zero bytes each: refused once the total is reached.
    ZipBuilder bomb;
    for (int i = 0; i < 50; ++i) {
        bomb.file("leaf-bomb/" + std::to_string(i), std::string(2'000'000, '\0'));
    }
    const std::string bombArchive = bomb.finish();
    EXPECT_LT(bombArchive.size(), 200'000U);
    EXPECT_EQ(failureOf(bombArchive), limit);
}

TEST(LeafArchiveReaderTest, TheMemberLimitCountsBytesActuallyInflated) {
    const std::string exact(LeafArchiveReader::memberLimit, 'k');
    const std::string over(LeafArchiveReader::memberLimit + 1, 'k');
    EXPECT_EQ(readAll(ZipBuilder().file("exact", exact).finish())[0].second.size(), exact.size());
    EXPECT_EQ(readAll(ZipBuilder().file("exact", exact, false).finish())[0].second.size(), exact.size());

    const std::vector<std::pair<std::string, ZipBuilder::Member>> cases{
        {"deflated, honest header", {.name = "m", .data = over}},
        {"stored, honest header", {.name = "m", .data = over, .deflate = false}},
        {"deflated, header claims 10 bytes", {.name = "m", .data = over, .declaredSize = 10}},
        {"deflated, sizes in a descriptor", {.name = "m", .data = over, .dataDescriptor = true}},
        {"a bomb: 8 MiB of zeros", {.name = "m", .data = std::string(8U << 20, '\0'), .declaredSize = 1}},
    };
    for (const auto& [label, member] : cases) {
        SCOPED_TRACE(label);
        const std::string archive = ZipBuilder().add(member).finish();
        try {
            readAll(archive);
            ADD_FAILURE() << "no failure";
        } catch (const LeafArchiveFormatError& failure) {
            ADD_FAILURE() << "format error instead of the limit: " << failure.what();
        } catch (const util::ArgumentError& failure) {
            EXPECT_STREQ(failure.what(), "leaf artifact ZIP entry exceeds the size limit");
        }
    }
}

TEST(LeafArchiveReaderTest, MembersThatCannotBeDecodedFailAsFormatErrors) {
    const std::string data = "certificate material that compresses a little, a little, a little";
    const std::string deflated = ZipBuilder::rawDeflate(data);
    const std::string header = ZipBuilder().file("a-long-member-name.pem", data).localPart();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"declared size too small",
         ZipBuilder().add({.name = "a", .data = data, .declaredSize = 3}).finish()},
        {"declared size too large",
         ZipBuilder().add({.name = "a", .data = data, .declaredSize = 999}).finish()},
        {"wrong CRC", ZipBuilder().add({.name = "a", .data = data, .declaredCrc = 1}).finish()},
        {"wrong CRC, stored",
         ZipBuilder().add({.name = "a", .data = data, .deflate = false, .declaredCrc = 1}).finish()},
        {"wrong CRC in a descriptor",
         ZipBuilder().add({.name = "a", .data = data, .dataDescriptor = true, .declaredCrc = 7}).finish()},
        {"encrypted", ZipBuilder().add({.name = "a", .data = data, .flags = 0x0801}).finish()},
        {"unknown method", ZipBuilder().add({.name = "a", .data = data, .method = 12}).finish()},
        {"deflated data cut short",
         ZipBuilder().add({.name = "a", .data = data, .cutDataTo = 5}).localPart()},
        {"stored data cut short",
         ZipBuilder().add({.name = "a", .data = data, .deflate = false, .cutDataTo = 5}).localPart()},
        {"name cut short", header.substr(0, 40)},
        {"descriptor cut short", ZipBuilder()
                                     .add({.name = "a", .data = data, .dataDescriptor = true})
                                     .localPart()
                                     .substr(0, 30 + 1 + deflated.size() + 6)},
        {"corrupt deflate stream",
         ZipBuilder()
             .add({.name = "a", .data = std::string(8, '\xff'), .deflate = false, .method = 8})
             .finish()},
    };
    for (const auto& [label, archive] : cases) {
        SCOPED_TRACE(label);
        EXPECT_THROW(readAll(archive), LeafArchiveFormatError);
    }
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
