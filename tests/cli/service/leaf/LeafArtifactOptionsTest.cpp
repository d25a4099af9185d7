/*
 * Pins the exact wording a user reads when a leaf certificate was issued but its files were not
 * saved. The tests on unsaved artifacts gather the facts of a run (what changed, what is
 * unfinished, the issuance id and the output options), pass them on with the failure as an
 * exception_ptr, and compare the resulting change with literal text. The type of that failure
 * selects the variant of the text. One further test covers a leaf whose id is not known, where the
 * advice has to start with a listing. The commands are compared as text and are not run.
 */
#include "cli/service/leaf/LeafArtifactOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/service/leaf/LeafArtifactDirectoryExistsError.h"
#include "cli/service/leaf/LeafOutputNotDirectoryError.h"
#include "client/KeldrowIssuedLeafException.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::leaf {
namespace {

using keldrow::cert::api::contract::leaf::LeafOutputProfile;

TEST(LeafArtifactOptionsTest, UnsavedArtifactsNameTheCommandThatRebuildsTheSameOutput) {
    const keldrow::testing::TempDirectory directory;
    const keldrow::testing::WorkingDirectory cwd(directory.path());
    // Read back after the change of directory instead of taken from the TempDirectory: the system
    // reports the working directory with links resolved, which may be spelled differently from the
    // path that was entered.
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
    const std::string longName(600, 'd');
    // Relative paths are resolved and folded, so "out/./x/.." becomes here + "/out", and an empty
    // path becomes the working directory itself. Quoting appears only where the shell needs it. A
    // single quote closes the quoted part, is written as \' and opens a new one. Each control
    // character gets its own $'...' piece, so a newline or an escape byte in a directory name
    // cannot break the printed line or reach the terminal raw.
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
        {"control characters", LeafOutputProfile::PEM_ONLY, "/srv/a\nb\x1b[2J`c`", false, false,
         lead + " --output-profile PEM_ONLY --out-dir '/srv/a'$'\\n''b'$'\\x1b''[2J`c`'"},
        {"a long directory, never cut", LeafOutputProfile::PEM_ONLY, "/srv/" + longName, false, false,
         lead + " --output-profile PEM_ONLY --out-dir /srv/" + longName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The command prefix is left out of the output options here, and the expected text then
        // starts with plain "keldrow cert artifact".
        const LeafArtifactOptions::UnsavedArtifacts unsaved{
            "The server issued leaf certificate " + id.toString(),
            "its artifacts were not saved",
            id,
            {c.profile, c.outDir, c.generate, c.show}};
        // A general error such as this one adds nothing to the unfinished text and keeps the
        // original directory in the command, unlike the directory errors in the next test.
        const failure::CliConfirmedChange change = LeafArtifactOptions::unsavedArtifacts(
            unsaved, std::make_exception_ptr(util::StateError("Unable to extract leaf artifact ZIP")));
        EXPECT_EQ(change.change, "The server issued leaf certificate " + id.toString());
        EXPECT_EQ(change.unfinished, "its artifacts were not saved");
        EXPECT_EQ(change.nextAction,
                  "Run `" + c.command + "` to download them again, without issuing another leaf.");
        EXPECT_EQ(change.reason, failure::CliFailureReason::CERTIFICATE_MATERIAL);
    }
}

// Repeating the command with the same directory would meet the same obstacle, so the path gives
// way to the placeholder <new-directory>, and the path in the way is named at the end of the hint.
// The prefix with --base-url comes first, so the repeated command goes to the same server.
TEST(LeafArtifactOptionsTest, AfterAnExistingDirectoryTheCommandNamesANewOne) {
    const util::Uuid id = util::Uuid::parse("3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f");
    const LeafArtifactOptions::UnsavedArtifacts unsaved{
        "The server answered the artifact download of leaf certificate " + id.toString(),
        "its artifacts were not saved",
        id,
        {LeafOutputProfile::BOTH, "/srv/out", true, false,
         util::PrintedCommand("keldrow cert artifact").option("--base-url", "https://pki.example:8443/")}};
    // The space in "leaf-web front-" makes the path need quotes in the hint, while /srv/out
    // further down is printed without them.
    const auto exists =
        std::make_exception_ptr(LeafArtifactDirectoryExistsError("/srv/out/leaf-web front-" + id.toString()));
    EXPECT_EQ(LeafArtifactOptions::unsavedArtifacts(unsaved, exists).nextAction,
              "Run `keldrow cert artifact --base-url https://pki.example:8443/ --issuance-id " +
                  id.toString() +
                  " --output-profile BOTH --out-dir <new-directory> --generate-password` to download them "
                  "again into a new directory, without issuing another leaf; `'/srv/out/leaf-web front-" +
                  id.toString() + "'` already exists.");

    // Reported against the change, which the sink shows with that hint.
    const auto reported = LeafArtifactOptions::against(unsaved, exists);
    // rethrow_exception cannot return, so an exception of another type leaves the test body and
    // fails the test; the handler needs no counterpart for the case that nothing was thrown.
    try {
        std::rethrow_exception(reported);
    } catch (const failure::CliConfirmedChangeException& confirmed) {
        EXPECT_EQ(confirmed.nextAction(), LeafArtifactOptions::unsavedArtifacts(unsaved, exists).nextAction);
    }
    // With no change to report, the failure comes back as it was: comparing exception_ptr values
    // compares the exception object they refer to, not its text.
    EXPECT_EQ(LeafArtifactOptions::against(std::nullopt, exists), exists);

    // A file or a link that leads nowhere where the output directory goes:
    // named in the message and the hint alike.
    using Kind = LeafOutputNotDirectoryError::Kind;
    for (const auto& [kind, what] :
         std::vector<std::pair<Kind, std::string>>{{Kind::FILE, "is a file"},
                                                   {Kind::DANGLING_LINK, "is a link to nothing"},
                                                   {Kind::LINK_LOOP, "is a link that loops"}}) {
        SCOPED_TRACE(what);
        const auto inTheWay = std::make_exception_ptr(LeafOutputNotDirectoryError("/srv/out", kind));
        const failure::CliConfirmedChange blocked = LeafArtifactOptions::unsavedArtifacts(unsaved, inTheWay);
        // Here the unfinished part grows by the cause as well, with the path unquoted because it
        // is prose and not part of a command.
        EXPECT_EQ(blocked.unfinished,
                  "its artifacts were not saved: the output directory cannot be made, /srv/out " + what);
        EXPECT_EQ(blocked.nextAction,
                  "Run `keldrow cert artifact --base-url https://pki.example:8443/ --issuance-id " +
                      id.toString() +
                      " --output-profile BOTH --out-dir <new-directory> --generate-password` to "
                      "download them again into a new directory, without issuing another leaf; "
                      "`/srv/out` " +
                      what + ".");
    }
}

// Without an id the advice takes two steps: list the leaves to find the id, then download with
// <issuance-id> as a placeholder for it. The two commands come from separate arguments, so
// --team-code, set on the output prefix alone, shows up in the second command but not in the
// first.
TEST(LeafArtifactOptionsTest, AnUnidentifiedLeafIsLookedForOnTheRunsServer) {
    const LeafArtifactOptions::Output output{LeafOutputProfile::PEM_ONLY, "/srv/my out", false, false,
                                             util::PrintedCommand("keldrow cert artifact")
                                                 .option("--base-url", "https://a b/")
                                                 .option("--team-code", "t")};
    const auto list = util::PrintedCommand("keldrow cert list").option("--base-url", "https://a b/");
    EXPECT_EQ(
        LeafArtifactOptions::unidentifiedLeaf(output, list).nextAction,
        "Run `keldrow cert list --base-url 'https://a b/'` to find the leaf it issued, then `keldrow cert "
        "artifact --base-url 'https://a b/' --team-code t --issuance-id <issuance-id> --output-profile "
        "PEM_ONLY --out-dir '/srv/my out'` to download its artifacts, without issuing another leaf.");
}

TEST(LeafArtifactOptionsTest, AnAnswerCutOffIsToldAsSuch) {
    const util::Uuid id = util::Uuid::parse("3f2c6a8e-5b1d-4c7a-9e0f-1a2b3c4d5e6f");
    const LeafArtifactOptions::UnsavedArtifacts unsaved{"The server issued leaf certificate " + id.toString(),
                                                        "its artifacts were not saved",
                                                        id,
                                                        {LeafOutputProfile::BOTH, "/srv/out", false, false}};
    // The difference that matters is the nested cause: this exception carries the error that ended
    // the transfer and yields the "cut off" wording, while the one built without a cause leaves
    // the unfinished text as given.
    const auto cut = std::make_exception_ptr(client::KeldrowIssuedLeafException(
        "ended", id, std::make_exception_ptr(util::StateError("connection reset"))));
    const auto empty = std::make_exception_ptr(client::KeldrowIssuedLeafException("empty", id));
    EXPECT_EQ(LeafArtifactOptions::unsavedArtifacts(unsaved, cut).unfinished,
              "its artifacts were not saved: the answer was cut off before its archive arrived whole");
    EXPECT_EQ(LeafArtifactOptions::unsavedArtifacts(unsaved, empty).unfinished,
              "its artifacts were not saved");
}

}  // namespace
}  // namespace keldrow::cli::service::leaf
