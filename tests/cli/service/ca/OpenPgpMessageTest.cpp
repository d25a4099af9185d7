#include "cli/service/ca/OpenPgpMessage.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

TEST(OpenPgpMessageTest, Crc24MatchesTheStandardCheckValues) {
    EXPECT_EQ(OpenPgpMessage::crc24(""), 0xb704ceu);
    // The CRC-24/OPENPGP check value over "123456789".
    EXPECT_EQ(OpenPgpMessage::crc24("123456789"), 0x21cf02u);
}

TEST(OpenPgpMessageTest, FramesShortBodiesWithOneDefiniteLength) {
    struct Case {
        std::size_t size;
        std::string header;
    };
    const std::vector<Case> cases = {
        {0, std::string("\xd2\x00", 2)},
        {191, "\xd2\xbf"},
        {192, std::string("\xd2\xc0\x00", 3)},
        {4096, std::string("\xd2\xcf\x40", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string framed = OpenPgpMessage::frame(18, std::string(c.size, 'x'), 4096);
        EXPECT_EQ(framed.substr(0, c.header.size()), c.header);
        EXPECT_EQ(framed.size(), c.header.size() + c.size);
    }
}

TEST(OpenPgpMessageTest, FramesLongBodiesInPartialChunks) {
    std::string body;
    for (int i = 0; i < 4096 * 2 + 10; ++i) {
        body.push_back(static_cast<char>(i * 7));
    }
    const std::string framed = OpenPgpMessage::frame(18, body, 4096);
    ASSERT_EQ(framed.size(), 1 + 1 + 4096 + 1 + 4096 + 1 + 10);
    EXPECT_EQ(static_cast<unsigned char>(framed[0]), 0xd2);
    EXPECT_EQ(static_cast<unsigned char>(framed[1]), 0xec);  // 2^12
    EXPECT_EQ(static_cast<unsigned char>(framed[4098]), 0xec);
    EXPECT_EQ(static_cast<unsigned char>(framed[8195]), 10);

    const auto packets = OpenPgpMessage::split(framed);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].tag, 18);
    EXPECT_TRUE(packets[0].partial);
    EXPECT_EQ(packets[0].body, body);
}

TEST(OpenPgpMessageTest, SplitsOldAndNewFormatPackets) {
    // Old format tag 3 with a one-octet length, old format tag 8 with an
    // indeterminate length, after a new-format tag 11 with a two-octet length.
    std::string literal(300, 'l');
    std::string message =
        std::string("\x8c\x02\x04\x09", 4) + "\xcb" + std::string("\xc0\x6c", 2) + literal + "\xa3" + "rest";
    const auto packets = OpenPgpMessage::split(message);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].tag, 3);
    EXPECT_EQ(packets[0].header, "\x8c\x02");
    EXPECT_EQ(packets[0].body, std::string("\x04\x09", 2));
    EXPECT_EQ(packets[1].tag, 11);
    EXPECT_EQ(packets[1].body, literal);
    EXPECT_EQ(packets[2].tag, 8);
    EXPECT_EQ(packets[2].body, "rest");
}

TEST(OpenPgpMessageTest, RefusesBrokenFraming) {
    for (const std::string& broken : {std::string("\x8c\x05\x04", 3), std::string("\xd2\xec") + "short",
                                      std::string("\x7f\x00", 2), std::string("\xd2\xff\x00", 3)}) {
        EXPECT_THROW(OpenPgpMessage::split(broken), util::ArgumentError);
    }
}

TEST(OpenPgpMessageTest, ArmourHasOneVersionHeaderLinesOf64AndTheChecksum) {
    std::string binary;
    for (int i = 0; i < 100; ++i) {
        binary.push_back(static_cast<char>(i));
    }
    const std::string armored = OpenPgpMessage::armor(binary, "librnp 9.9", "\r\n");
    const std::string expectedStart = "-----BEGIN PGP MESSAGE-----\r\nVersion: librnp 9.9\r\n\r\n";
    EXPECT_EQ(armored.substr(0, expectedStart.size()), expectedStart);
    const std::string body = armored.substr(expectedStart.size());
    // 100 bytes: 136 Base64 characters, as 64 + 64 + 8.
    EXPECT_EQ(body.substr(0, 66).substr(64), "\r\n");
    EXPECT_EQ(body.substr(66 + 64, 2), "\r\n");
    const std::string tail = body.substr(66 + 66 + 8 + 2);
    EXPECT_EQ(tail.size(), 7u + 27u);
    EXPECT_EQ(tail.substr(0, 1), "=");
    EXPECT_EQ(tail.substr(5), "\r\n-----END PGP MESSAGE-----\r\n");
    EXPECT_THROW(OpenPgpMessage::armor(binary, "bad\nheader"), util::ArgumentError);
}

}  // namespace
}  // namespace keldrow::cli::service::ca
