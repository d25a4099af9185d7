#include "cli/service/leaf/LeafArtifactOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempDirectory.h"

namespace keldrow::cli::service::leaf {
namespace {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

TEST(LeafArtifactOptionsTest, UnsavedArtifactsNameTheCommandThatRebuildsTheSameOutput) {
    const keldrow::testing::TempDirectory directory;
    const keldrow::testing::WorkingDirectory cwd(directory.path());
    const std::string here = std::filesystem::current_path().string();
    const util::Uuid id = util::Uuid::parse("3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f");
    const std::string lead = "keldrow cert artifact --issuance-id " + id.toString();
    struct Case {
        std::string name;
        LeafOutputProfile profile;
        std::filesystem::path outDir;
        bool generate;
        bool show;
        std::string command;
    };
    const std::vector<Case> cases{
        {"a relative directory, made absolute", LeafOutputProfile::BOTH, "out/./x/..", true, false,
         lead + " --output-profile BOTH --out-dir " + here + "/out --generate-password"},
        {"the working directory", LeafOutputProfile::PKCS12_ONLY, "", true, true,
         lead + " --output-profile PKCS12_ONLY --out-dir " + here +
             " --generate-password --show-generated-password"},
        {"a typed password", LeafOutputProfile::BOTH, "/srv/leaf", false, false,
         lead + " --output-profile BOTH --out-dir /srv/leaf"},
        {"a directory the shell would split", LeafOutputProfile::PEM_ONLY, "/srv/my leaf's $HOME", false,
         false, lead + " --output-profile PEM_ONLY --out-dir '/srv/my leaf'\\''s $HOME'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const failure::CliConfirmedChange change = LeafArtifactOptions::unsavedArtifacts(
            "The server issued leaf certificate " + id.toString(), "its artifacts were not saved", id,
            c.profile, c.outDir, c.generate, c.show);
        EXPECT_EQ(change.change, "The server issued leaf certificate " + id.toString());
        EXPECT_EQ(change.unfinished, "its artifacts were not saved");
        EXPECT_EQ(change.nextAction,
                  "Run `" + c.command + "` to download them again, without issuing another leaf.");
        EXPECT_EQ(change.reason, failure::CliFailureReason::CERTIFICATE_MATERIAL);
    }
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
