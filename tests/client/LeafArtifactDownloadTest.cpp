#include "client/LeafArtifactDownload.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::client {
namespace {

const auto issuance = util::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(LeafArtifactDownloadTest, RefusesAnEmptyArchive) {
    const std::vector<std::uint8_t> none;
    for (const std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(), std::span(none)}) {
        try {
            LeafArtifactDownload(issuance, bytes);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_STREQ(e.what(), "leaf artifact ZIP is empty");
        }
    }
    const std::vector<std::uint8_t> one = {0x50};
    EXPECT_EQ(LeafArtifactDownload(std::nullopt, one).archive(), one);
}

TEST(LeafArtifactDownloadTest, OwnsItsBytes) {
    std::vector<std::uint8_t> bytes = {'P', 'K', 3, 4};
    const LeafArtifactDownload download(issuance, bytes);
    bytes[0] = 'X';
    auto first = download.archive();
    first[1] = 'X';
    const auto second = download.archive();
    EXPECT_EQ(second, (std::vector<std::uint8_t>{'P', 'K', 3, 4}));
    EXPECT_NE(first.data(), second.data());
    EXPECT_EQ(download.issuanceId(), issuance);
    EXPECT_EQ(download.toString(),
              "LeafArtifactDownload[issuanceId=7c9e6679-7425-40de-944b-e07fc1f90ae7, archive=4 bytes]");
}

}  // namespace
}  // namespace keldrow::client
