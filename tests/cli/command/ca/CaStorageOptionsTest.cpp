/*
 * Checks how the storage options of the CA commands, together with a resolved scope and an
 * optional default location, become a storage request. The options are plain fields that a test
 * sets directly, and toRequest does the trimming, defaulting and validation. Bad input surfaces as
 * an exception whose message is compared.
 */
#include "cli/command/ca/CaStorageOptions.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/FailureMessage.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::command::ca {
namespace {

using client::tls::origin::TlsOrigin;

using testing::messageOf;

// Only the team varies between tests. The environment and both setting sources are fixed.
config::CliCommandContext::ResolvedScope scope(std::string team = "default") {
    return {TlsOrigin::normalize("https://pki.example"), std::move(team), "default",
            config::CliSettingSource::APPLICATION_DEFAULT, config::CliSettingSource::APPLICATION_DEFAULT};
}

TEST(CaStorageOptionsTest, DefaultsGiveTheFileSystemAtTheDefaultLocation) {
    const CaStorageOptions options;
    // Without a second argument there is no default location to fall back on, so the location
    // stays empty.
    const auto request = options.toRequest(scope());
    EXPECT_EQ(request.storageImplementation(), "fs");
    EXPECT_EQ(request.storageLocation(), "");
    EXPECT_TRUE(request.storageParams().empty());
    EXPECT_EQ(request.origin(), TlsOrigin::normalize("https://pki.example:443"));
    EXPECT_EQ(options.toRequest(scope(), std::string("/home/u/.keldrow-cli/ca")).storageLocation(),
              "/home/u/.keldrow-cli/ca");

    // A blank location counts as not given and yields to the supplied default "/ca". The
    // implementation name is trimmed and lower-cased, so " FS " selects "fs".
    CaStorageOptions blanks;
    blanks.storageLocation = "   ";
    blanks.storageImplementation = " FS ";
    EXPECT_EQ(blanks.toRequest(scope(), std::string("/ca")).storageLocation(), "/ca");
    EXPECT_EQ(blanks.toRequest(scope()).storageImplementation(), "fs");
    EXPECT_EQ(messageOf([&] { blanks.toRequest(std::nullopt); }), "Resolved CA scope is required");
}

TEST(CaStorageOptionsTest, StorageParams) {
    CaStorageOptions options;
    // Entries are split at the first equals sign, so "f=g=h" gives key f with value g=h. Keys and
    // values are trimmed, an empty entry is skipped, and the later of two equal keys wins, leaving
    // e as 2.
    options.storageParams = {"a=b", " c = d ", "", "e=1", "e=2", "f=g=h"};
    EXPECT_EQ(options.toRequest(scope()).storageParams(),
              (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}, {"e", "2"}, {"f", "g=h"}}));
    // Key and value must both be non-empty after trimming. The message quotes the entry untrimmed.
    for (const char* bad : {"=x", "x=", "x", " =y", "x= "}) {
        options.storageParams = {bad};
        EXPECT_EQ(messageOf([&] { options.toRequest(scope()); }),
                  std::string("Invalid --storage-param value. Expected key=value: ") + bad);
    }
}

TEST(CaStorageOptionsTest, ScopeValuesAreNormalisedByTheScope) {
    const CaStorageOptions options;
    // The team is passed in as typed and lower-cased on the way to the request's scope. A blank
    // inside the name cannot be repaired that way and is refused.
    EXPECT_EQ(options.toRequest(scope("Team-A")).scope()->team(), "team-a");
    EXPECT_EQ(messageOf([&] { options.toRequest(scope("no way")); }),
              "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]");
}

}  // namespace
}  // namespace keldrow::cli::command::ca
