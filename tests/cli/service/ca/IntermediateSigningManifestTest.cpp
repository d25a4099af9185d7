/*
 * Exercises the JSON manifest that carries an Intermediate request to signing: its validation, its
 * exact bytes on disk, its refusal to replace a target, and what failed or killed writes leave
 * behind. Values from manifest() go through validate(), writeNew() and read(), and the result is
 * compared with the value or, for a refusal, with the list from failureChain: a category such as
 * "argument" or "state", then the messages from the outermost inwards. Each test has its own
 * TempDirectory. Faults and races are injected through FaultyFileOperations, everything else uses
 * the POSIX operations.
 */
#include "cli/service/ca/IntermediateSigningManifest.h"

#include <gtest/gtest.h>

#include "cli/service/ca/CaTestSupport.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"
#include "util/Platform.h"

namespace keldrow::cli::service::ca {
namespace {

using testing::failureChain;

const std::string requestId = "0e7c1b7a-4b52-4d0f-9a3e-2f2d3c4b5a69";
// The body is a stub, not a parsable PKCS#10 request. Validation accepts it, so these tests cover
// the PEM label and not the content.
const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

// The defaults form a valid manifest, so a case spells out only what it breaks, plus the arguments
// before it. An absent format cannot be passed here and needs the aggregate itself.
IntermediateSigningManifest manifest(
    std::string format = std::string(IntermediateSigningManifest::formatName), std::int32_t version = 1,
    std::optional<std::string> id = requestId, std::optional<std::string> pem = csr) {
    return IntermediateSigningManifest{format, version, id, pem};
}

// Each refused case breaks one field, so the expected chain belongs to that rule alone. Format is
// compared exactly, so lower case or a leading space is refused, while spaces around a request id
// are tolerated. The id later becomes part of output file names, which is why a path is among the
// refused ids.
TEST(IntermediateSigningManifestTest, ValidationNamesTheFirstBrokenRule) {
    struct Case {
        IntermediateSigningManifest value;
        // Empty means that validation must pass.
        std::vector<std::string> failure;
    };
    // It has the same body as csr under another label, so the label alone decides the refusal.
    const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::vector<Case> cases{
        {manifest(), {}},
        {manifest("keldrow_intermediate_signing_manifest"),
         {"argument", "Unsupported Intermediate signing manifest format"}},
        {manifest(" KELDROW_INTERMEDIATE_SIGNING_MANIFEST"),
         {"argument", "Unsupported Intermediate signing manifest format"}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 2),
         {"argument", "Unsupported Intermediate signing manifest format"}},
        {IntermediateSigningManifest{std::nullopt, 1, requestId, csr},
         {"argument", "Unsupported Intermediate signing manifest format"}},
        // A blank id is not reported as a missing field.
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, "  ", csr),
         {"argument", "Manifest requestId must be a UUID", "Manifest field is missing: requestId"}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, std::nullopt, csr),
         {"argument", "Manifest requestId must be a UUID", "Manifest field is missing: requestId"}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, "../../etc/passwd", csr),
         {"argument", "Manifest requestId must be a UUID", "Invalid UUID string: ../../etc/passwd"}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, " " + requestId + " ", csr), {}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, requestId, " \n"),
         {"argument", "Manifest field is missing: csrPem"}},
        {manifest(std::string(IntermediateSigningManifest::formatName), 1, requestId, certificate),
         {"argument", "Manifest csrPem must be a PEM PKCS#10 certificate request"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(util::toText(c.value));
        // The whole chain is compared, so an additional or missing cause fails the case too.
        EXPECT_EQ(failureChain([&] { c.value.validate(); }), c.failure);
    }
}

TEST(IntermediateSigningManifestTest, TheFileHasItsExactLayoutAndReadsBackEqual) {
    testing::TempDirectory dir;
    // Neither parent directory exists yet, so writeNew has to create both.
    const auto path = dir / "deep" / "er" / "manifest.json";
    const auto written = manifest().writeNew(path, util::FileOperations::posix());
    EXPECT_EQ(written, path);
    // Lines inside the object end with the platform's separator, but the file itself ends with a
    // fixed CR LF. Line breaks within the PEM stay escaped as \n in the JSON string.
    const std::string nl(util::lineSeparator);
    EXPECT_EQ(testing::readFile(path),
              "{" + nl + "  \"format\" : \"KELDROW_INTERMEDIATE_SIGNING_MANIFEST\"," + nl +
                  "  \"formatVersion\" : 1," + nl + "  \"requestId\" : \"" + requestId + "\"," + nl +
                  "  \"csrPem\" : \"-----BEGIN CERTIFICATE REQUEST-----\\nMIIB\\n-----END CERTIFICATE "
                  "REQUEST-----\\n\"" +
                  nl + "}\r\n");
    EXPECT_EQ(IntermediateSigningManifest::read(path, util::FileOperations::posix()), manifest());
}

TEST(IntermediateSigningManifestTest, AnExistingTargetIsNeverReplaced) {
    testing::TempDirectory dir;
    const auto path = dir / "manifest.json";
    // Even an empty file counts as an existing target.
    testing::writeFile(path, "");
    EXPECT_EQ(failureChain([&] { manifest().writeNew(path, util::FileOperations::posix()); }),
              (std::vector<std::string>{
                  "state", "Refusing to overwrite existing signing manifest: " + path.string()}));
    EXPECT_EQ(testing::readFile(path), "");

    // A file that appears between the check and the creation stays as it is.
    testing::FaultyFileOperations files;
    const auto raced = dir / "raced.json";
    // The hook runs just before the move, when the check for an existing target has already
    // passed. Only a move that refuses to replace can still notice the new file, and it must give
    // the same message as the check.
    files.beforeStep = [&](testing::FileStep step, const std::filesystem::path&) {
        if (step == testing::FileStep::MOVE_NO_REPLACE) {
            testing::writeFile(raced, "theirs");
        }
    };
    EXPECT_EQ(failureChain([&] { manifest().writeNew(raced, files); }),
              (std::vector<std::string>{
                  "state", "Refusing to overwrite existing signing manifest: " + raced.string()}));
    EXPECT_EQ(testing::readFile(raced), "theirs");
    // The listing also shows that the refused move left no staging file.
    EXPECT_EQ(testing::listNames(dir.path()), (std::vector<std::string>{"manifest.json", "raced.json"}));

    // A dangling link is something at the target too.
    const auto link = dir / "link.json";
    // std::filesystem::exists follows links and reports false for this one, so a check built on it
    // alone would miss the link.
    std::filesystem::create_symlink(dir / "nowhere", link);
    EXPECT_EQ(failureChain([&] { manifest().writeNew(link, util::FileOperations::posix()); }).at(0), "state");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(IntermediateSigningManifestTest, AnInvalidValueOrFailedWriteLeavesNoFile) {
    testing::TempDirectory dir;
    const auto path = dir / "manifest.json";
    // The broken rule is an "argument" failure when validate() is called directly. Through
    // writeNew it becomes the cause of a "state" failure that names the path.
    EXPECT_EQ(failureChain([&] { manifest("other").writeNew(path, util::FileOperations::posix()); }),
              (std::vector<std::string>{"state", "Unable to write signing manifest: " + path.string(),
                                        "Unsupported Intermediate signing manifest format"}));
    testing::FaultyFileOperations files;
    // The second step fails when the staging file is already complete, so this round covers its
    // removal.
    for (const auto step : {testing::FileStep::WRITE_TEMPORARY, testing::FileStep::MOVE_NO_REPLACE}) {
        files.heal();
        files.failAt(step, std::errc::no_space_on_device);
        EXPECT_EQ(failureChain([&] { manifest().writeNew(path, files); }).at(1),
                  "Unable to write signing manifest: " + path.string());
        EXPECT_TRUE(testing::listNames(dir.path()).empty());
    }
}

// The content is staged under a hidden name and then moved to the final one, so a kill at an
// arbitrary moment must not expose a partial manifest.
TEST(IntermediateSigningManifestTest, AKilledWriteLeavesTheManifestWholeOrAbsent) {
    testing::TempDirectory dir;
    const auto& files = util::FileOperations::posix();
    const int killed = testing::killWhileCreating(
        150, dir.path(),
        [&](const std::filesystem::path& run) { manifest().writeNew(run / "m.json", files); },
        [&](const std::filesystem::path& run, bool last) {
            const auto path = run / "m.json";
            const bool written = std::filesystem::exists(path);
            if (written) {
                EXPECT_EQ(IntermediateSigningManifest::read(path, files), manifest());
            }
            for (const auto& name : testing::listNames(run)) {
                // Only a hidden staging file may stay beside it.
                EXPECT_TRUE(name == "m.json" || (name.starts_with(".") && name.ends_with(".tmp"))) << name;
            }
            if (!last) {
                return;
            }
            // The next run refuses a complete manifest and writes a missing one.
            if (written) {
                EXPECT_EQ(failureChain([&] { manifest().writeNew(path, files); }),
                          (std::vector<std::string>{
                              "state", "Refusing to overwrite existing signing manifest: " + path.string()}));
            } else {
                // A staging file left by the kill must not block this second write.
                manifest().writeNew(path, files);
            }
            EXPECT_EQ(IntermediateSigningManifest::read(path, files), manifest());
        });
    // Without enough real kills, the checks above would have seen little but finished writes.
    EXPECT_GE(killed, testing::minimumKills);
}

TEST(IntermediateSigningManifestTest, ReadingRefusesWhatIsNotAManifest) {
    testing::TempDirectory dir;
    struct Case {
        std::string text;
        std::vector<std::string> failure;
    };
    // head ends in a comma and tail starts with a member, so the version can be slotted in between
    // or left out and the text remains valid JSON.
    const std::string head = "{\"format\":\"KELDROW_INTERMEDIATE_SIGNING_MANIFEST\",";
    const std::string tail = "\"requestId\":\"" + requestId +
                             "\",\"csrPem\":\"-----BEGIN CERTIFICATE "
                             "REQUEST-----\\n-----END CERTIFICATE REQUEST-----\"}";
    // Two kinds of refusal are kept apart: a number that parses but is not supported, such as 2,
    // fails validation, while a version given as the string "1" is not converted and fails as
    // unreadable, like text that is no JSON.
    const std::vector<Case> cases{
        {head + "\"formatVersion\":1," + tail, {}},
        // Without a version it reads as 0.
        {head + tail, {"argument", "Unsupported Intermediate signing manifest format"}},
        {head + "\"formatVersion\":2," + tail,
         {"argument", "Unsupported Intermediate signing manifest format"}},
        {head + "\"formatVersion\":\"1\"," + tail,
         {"argument", "Unable to read Intermediate signing manifest"}},
        {"not json", {"argument", "Unable to read Intermediate signing manifest"}},
        {"", {"argument", "Unable to read Intermediate signing manifest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = dir / "m.json";
        testing::writeFile(path, c.text);
        auto failure =
            failureChain([&] { IntermediateSigningManifest::read(path, util::FileOperations::posix()); });
        if (failure.size() > c.failure.size()) {
            failure.resize(c.failure.size());  // the parser's cause
        }
        EXPECT_EQ(failure, c.failure);
    }
    // A missing file and a directory give the same message, with no further cause in the chain.
    EXPECT_EQ(failureChain([&] {
                  IntermediateSigningManifest::read(dir / "absent.json", util::FileOperations::posix());
              }),
              (std::vector<std::string>{"argument", "Intermediate signing manifest is not readable"}));
    EXPECT_EQ(
        failureChain([&] { IntermediateSigningManifest::read(dir.path(), util::FileOperations::posix()); }),
        (std::vector<std::string>{"argument", "Intermediate signing manifest is not readable"}));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
