/*
 * Checks what `config show` prints about the stored connections and about the effective values,
 * each with the source it came from. Tests prepare the connection file and the JWT validation
 * metadata directly on disk, run the command and compare its output. The output is written
 * progressively, so a failure part way leaves the sections already printed on the console, and
 * several tests pin down where it stops. The command only reads: a missing file stays missing and
 * an existing one keeps its bytes.
 */
#include "cli/command/ConfigShowCommand.h"

#include <gtest/gtest.h>

#include "cli/command/ConfigCommandTestSupport.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"

namespace keldrow::cli::command {
namespace {

using client::tls::origin::TlsOrigin;
using keldrow::testing::readFile;
using keldrow::testing::row;
using keldrow::testing::writeFile;

class ConfigShowCommandTest : public ::testing::Test {
  protected:
    config::CliConnectionStore store() const { return config::CliConnectionStore(run.file); }
    // Metadata lies beside the origin's verifier key file, not in the connection file. Its
    // directory is taken from pathFor, so the helper follows the key store's own layout.
    void storeMetadata(const TlsOrigin& origin, const std::string& text) const {
        const auto keyFile = session::CliJwtVerifierPublicKeyStore::pathFor(run.keys, origin);
        writeFile(keyFile.parent_path() / "backend-jwt-validation.properties", text);
    }
    // The part printed before the connection file is loaded, which is why it is also the whole
    // output when that file cannot be used.
    std::string header() const {
        return "CLI preferences\n" + row("File", run.file.string()) +
               "\nStored connections\n------------------\n";
    }
    testing::ProgramRun run;
};

TEST_F(ConfigShowCommandTest, WithoutAFileEverythingComesFromTheDefaults) {
    // With no file, the connection list is reported as unset and the effective section is filled
    // from the defaults.
    ASSERT_EQ(run.execute({"config", "show"}), 0);
    EXPECT_EQ(run.out(), header() + row("Connections", "<unset>") + "\nEffective\n---------\n" +
                             row("Origin", "https://localhost:15080") +
                             row("Base URL Source", "Application Default") +
                             row("Jwt Validation Status", "Not stored") + row("Team Code", "default") +
                             row("Team Code Source", "Application Default") + row("Environment", "default") +
                             row("Environment Source", "Application Default"));
    EXPECT_EQ(run.err(), "");
    // Falling back to defaults must not write them out.
    EXPECT_FALSE(std::filesystem::exists(run.file));
}

TEST_F(ConfigShowCommandTest, ShowsEachStoredConnectionAndTheEffectiveValues) {
    const TlsOrigin pki = TlsOrigin::normalize("https://pki.example.com");
    // The two connections cover different gaps: the first has a blank team code and a pinned
    // certificate, the second has no environment and a trust store path. Only the first is active,
    // so only it can feed the effective section.
    writeFile(
        run.file,
        "{\"activeOrigin\":\"https://pki.example.com:443\",\"connections\":{"
        "\"https://pki.example.com:443\":{\"teamCode\":\" \",\"environment\":\"Prod\","
        "\"tlsTrustMode\":\"TOFU\",\"pinnedCertificateSha256\":\"" +
            std::string(64, 'A') +
            "\"},"
            "\"https://stage.example.com:8443\":{\"teamCode\":\"acme\",\"tlsTrustMode\":\"TRUST_STORE\","
            "\"trustStorePath\":\"certs/stage.pem\"}}}");
    // The doubled backslash puts a single one into the file, where the properties format reads \:
    // as a plain colon. The blanks around the audience have to be gone in the output.
    storeMetadata(pki, "issuer=https\\://pki.example.com/realms/keldrow\naudience= keldrow-cli \n");
    // Kept to prove after the run that showing the settings did not rewrite the file.
    const std::string before = readFile(run.file);

    ASSERT_EQ(run.execute({"config", "show"}), 0);
    // Each effective value is resolved separately. The blank team code of the active connection
    // counts as unset, so the team becomes "default" from the application, while the environment
    // "Prod" of the same connection is taken from the preference file.
    EXPECT_EQ(
        run.out(),
        header() +
            // stored, in file order
            row("Origin", "https://pki.example.com:443") + row("Team Code", "<unset>") +
            row("Environment", "Prod") + row("TLS Trust Mode", "Tofu") +
            row("Pinned Certificate SHA-256", std::string(64, 'A')) + row("Jwt Validation Status", "Stored") +
            row("Jwt Issuer", "https://pki.example.com/realms/keldrow") + row("Jwt Audience", "keldrow-cli") +
            "\n" + row("Origin", "https://stage.example.com:8443") + row("Team Code", "acme") +
            row("Environment", "<unset>") + row("TLS Trust Mode", "Trust Store") +
            row("Trust Store Path", "certs/stage.pem") + row("Jwt Validation Status", "Not stored") +
            "\n"
            // effective
            "\nEffective\n---------\n" +
            row("Origin", "https://pki.example.com:443") + row("Base URL Source", "Preference File") +
            row("Jwt Validation Status", "Stored") +
            row("Jwt Issuer", "https://pki.example.com/realms/keldrow") + row("Jwt Audience", "keldrow-cli") +
            row("Team Code", "default") + row("Team Code Source", "Application Default") +
            row("Environment", "Prod") + row("Environment Source", "Preference File"));
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(readFile(run.file), before);
}

TEST_F(ConfigShowCommandTest, TheEffectiveOriginIsTheBaseUrlAsResolved) {
    // The URL given here carries an upper-case letter, a trailing slash and no port. The effective
    // row must repeat it exactly, unlike stored connections, which are listed by canonical origin.
    testing::ProgramRun withPath("https://Default.example.com/");
    ASSERT_EQ(withPath.execute({"config", "show"}), 0);
    EXPECT_NE(withPath.out().find(row("Origin", "https://Default.example.com/")), std::string::npos)
        << withPath.out();
}

TEST_F(ConfigShowCommandTest, AnUnusableFileIsReportedAfterTheHeaderAndLeftAsItIs) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    const std::string unreadable = "Unable to read CLI connection configuration at " + run.file.string();
    // The first four cases cannot be turned into a configuration at all, including well-formed
    // JSON with foreign members, and share the message that names the path. The last three parse,
    // but fail a check on content: nothing there, an active origin that has no entry in
    // connections, and an entry holding just a team code.
    const std::vector<Case> cases = {
        {"truncated", "{\"activeOrigin\" : \"https://pki.example.com:443\",\n  \"connec", unreadable},
        {"empty", "", unreadable},
        {"not JSON", "\x89PNG\r\n\x1a\n", unreadable},
        {"foreign", "{\"theme\":\"dark\",\"fontSize\":12}", unreadable},
        {"null", "null", "CLI connection configuration is empty."},
        {"unknown active origin", "{\"activeOrigin\":\"https://pki.example.com\",\"connections\":{}}",
         "CLI connection configuration points to an unknown active origin."},
        {"incomplete", "{\"connections\":{\"https://pki.example.com\":{\"teamCode\":\"acme\"}}}",
         "CLI connection configuration contains an incomplete connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the file of the previous case, so each one starts from exactly its own bytes.
        writeFile(run.file, c.bytes);
        EXPECT_EQ(run.execute({"config", "show"}), 1);
        // The header goes out before loading fails, and nothing may follow it.
        EXPECT_EQ(run.out(), header());
        EXPECT_EQ(run.err().rfind(c.message + " [correlationId=", 0), 0u) << run.err();
        // A file that cannot be understood may still hold the user's settings, so its bytes must
        // remain untouched.
        EXPECT_EQ(readFile(run.file), c.bytes);
    }
}

TEST_F(ConfigShowCommandTest, BadVerifierMetadataEndsTheCommandThroughTheSink) {
    const TlsOrigin local = TlsOrigin::normalize("https://localhost:15080");
    // The audience is present but the issuer is missing, which makes the metadata unusable, as
    // opposed to absent metadata, which is shown as "Not stored".
    storeMetadata(local, "audience=keldrow-cli\n");
    ASSERT_EQ(run.execute({"config", "show"}), 1);
    // In the effective section the JWT rows stand between the base URL source and the team code.
    // Finding the first and not the last shows that the command stopped at the metadata.
    EXPECT_NE(run.out().find(row("Base URL Source", "Application Default")), std::string::npos);
    EXPECT_EQ(run.out().find("Team Code"), std::string::npos);
    // This failure gets the general sentence, not a message of its own, unlike an unusable
    // connection file.
    EXPECT_EQ(run.err().rfind("CLI preference read failed could not be completed safely.", 0), 0u)
        << run.err();
}

TEST_F(ConfigShowCommandTest, AMissingBaseUrlIsReportedWithItsMessage) {
    // A blank base URL counts as none, and no stored connection supplies one either.
    testing::ProgramRun withoutDefault(" ");
    ASSERT_EQ(withoutDefault.execute({"config", "show"}), 1);
    // The effective heading is already out when the base URL is resolved, so it appears in spite
    // of the failure.
    EXPECT_NE(withoutDefault.out().find("Effective"), std::string::npos);
    EXPECT_EQ(
        withoutDefault.err().rfind("Backend base URL is required. Set it with 'keldrow config set --base-url "
                                   "<url>' or provide --base-url. [correlationId=",
                                   0),
        0u)
        << withoutDefault.err();
}

}  // namespace
}  // namespace keldrow::cli::command
