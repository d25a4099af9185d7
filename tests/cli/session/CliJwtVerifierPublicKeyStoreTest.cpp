/*
 * Exercises the store that keeps an origin's JWT verifier key in one file and the expected issuer
 * and audience in a properties file beside it. The fixture gives the store a fault-injecting file
 * layer and a fixed clock but real files in a temporary directory, so a test can fail a chosen
 * step and then read back what is on disk. A save checks its input, then writes the key, then the
 * metadata, each through a temporary file that is moved into place. Injected faults last until
 * heal(), so the order of failAt, heal and save decides what a test proves.
 */
#include "cli/session/CliJwtVerifierPublicKeyStore.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/FakeClock.h"
#include "support/FaultyFileOperations.h"
#include "support/Interrupted.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::session {
namespace {

using client::tls::origin::TlsOrigin;
using keldrow::testing::FaultyFileOperations;
using keldrow::testing::FileStep;
using keldrow::testing::permissionsOf;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;
using std::filesystem::perms;
using Metadata = CliJwtVerifierPublicKeyStore::ValidationMetadata;

const TlsOrigin pki = TlsOrigin::normalize("https://pki.example");
const std::string body = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
// Already in normal form, with real line feeds and no outer whitespace: normalizePem returns it
// unchanged, and the stored file is this text plus one line feed.
const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----";
const std::string issuerMissing = "JWT issuer is missing from verifier-key response";
const std::string audienceMissing = "JWT audience is missing from verifier-key response";

// Turns an expected exception into its message so that type and text are checked in one
// comparison. An exception of another type is not caught and fails the test; no exception gives a
// marker text that matches none of the expected messages.
template <class Failure>
std::string failureMessage(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Failure& e) {
        return e.what();
    }
    return "<no failure>";
}

// Members initialise in declaration order, so files and clock must stand before the store built
// from them, and dir before keyFile, which is derived from it.
class CliJwtVerifierPublicKeyStoreTest : public ::testing::Test {
  protected:
    // Builds the name on its own instead of asking the store, so a renamed metadata file fails
    // these tests.
    std::filesystem::path metadataFile() const {
        return keyFile.parent_path() / "backend-jwt-validation.properties";
    }
    // Splits at each line feed and drops the separators. "a\nb\n" gives two lines and leaves start
    // at 4, the text size; "a\nb" returns just "a", leaves start at 2 of 3 and records a failure.
    std::vector<std::string> metadataLines() const {
        std::vector<std::string> lines;
        const std::string text = readFile(metadataFile());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(start, text.size()) << "the last line has no line separator";
        return lines;
    }

    TempDirectory dir;
    FaultyFileOperations files;
    // A date in May, so the written timestamp shows 2031 in whatever local zone the test runs.
    testing::FakeClock clock{util::Instant::parse("2031-05-06T07:08:09Z")};
    CliJwtVerifierPublicKeyStore store{files, clock};
    std::filesystem::path keyFile = CliJwtVerifierPublicKeyStore::pathFor(dir / "keys", pki);
};

TEST_F(CliJwtVerifierPublicKeyStoreTest, PlacesEachOriginsKeyUnderItsStorageKey) {
    EXPECT_EQ(keyFile, dir / "keys" / pki.storageKey() / "backend-jwt-ed25519-public.pem");
    // The directory "a" is not created, yet the ".." after it is resolved along with the "." and
    // the empty last part, so equal directories give equal paths.
    EXPECT_EQ(CliJwtVerifierPublicKeyStore::pathFor(dir / "a" / ".." / "keys" / "." / "", pki), keyFile);
    // Upper case, the default HTTPS port and a trailing slash name the same origin and so share a
    // storage key. A relative key directory is resolved against the current directory.
    EXPECT_EQ(CliJwtVerifierPublicKeyStore::pathFor("keys", TlsOrigin::normalize("HTTPS://PKI.EXAMPLE:443/")),
              std::filesystem::current_path() / "keys" / pki.storageKey() / "backend-jwt-ed25519-public.pem");
    // One row lacks the directory and the other the origin; both give the same message.
    for (const auto& [directory, origin] :
         std::vector<std::pair<std::filesystem::path, std::optional<TlsOrigin>>>{{"", pki},
                                                                                 {"keys", std::nullopt}}) {
        SCOPED_TRACE(directory.string());
        EXPECT_EQ(failureMessage<util::ArgumentError>(
                      [&] { CliJwtVerifierPublicKeyStore::pathFor(directory, origin); }),
                  "JWT key directory and origin are required");
    }
    // Computing a path must not touch the disk; directories appear when something is saved.
    EXPECT_FALSE(std::filesystem::exists(dir / "keys"));
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, NormalisesThePem) {
    // The second row holds a backslash and an n as two characters instead of line breaks, as a key
    // squeezed onto one line would. They become line feeds first, and the trailing one is then
    // trimmed like the whitespace in the third row.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {pem, pem},
        {"-----BEGIN PUBLIC KEY-----\\n" + body + "\\n-----END PUBLIC KEY-----\\n", pem},
        {"\n\n  " + pem + "\r\n\n", pem},
        {"junk BEGIN PUBLIC KEY and END PUBLIC KEY", "junk BEGIN PUBLIC KEY and END PUBLIC KEY"},
    };
    for (const auto& [text, normal] : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CliJwtVerifierPublicKeyStore::normalizePem(text), normal);
    }
    const std::string invalid = "JWT verifier public key payload is not a valid PEM public key block";
    // An absent key has its own message, while an empty one counts as malformed. Both marker lines
    // are required, in upper case, and another kind of PEM block is refused.
    const std::vector<std::pair<std::optional<std::string>, std::string>> refused = {
        {std::nullopt, "JWT verifier public key is missing"},
        {"", invalid},
        {"-----BEGIN PUBLIC KEY-----\n" + body, invalid},
        {"-----begin public key-----\n" + body + "\n-----end public key-----", invalid},
        {"-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----", invalid},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text.value_or("<absent>"));
        EXPECT_EQ(failureMessage<util::StateError>([&] {
                      // The absent case is spelled out because the parameter is an optional view,
                      // which does not take an optional string directly. The view points into the
                      // row, which outlives the call.
                      CliJwtVerifierPublicKeyStore::normalizePem(text ? std::optional<std::string_view>(*text)
                                                                      : std::nullopt);
                  }),
                  message);
    }
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, NormalisesIssuerAndAudience) {
    EXPECT_EQ(CliJwtVerifierPublicKeyStore::normalizeIssuer("  https://issuer.example \t"),
              "https://issuer.example");
    // An audience list stays one string: the comma and the inner space are kept, not split or
    // tidied.
    EXPECT_EQ(CliJwtVerifierPublicKeyStore::normalizeAudience("keldrow-cli, keldrow-api"),
              "keldrow-cli, keldrow-api");
    // The bytes e2 80 83 are a Unicode em space, so blank means more than ASCII blanks. "a\r\n" is
    // refused although its line break is at the end: trimming does not rescue a value with a line
    // break.
    for (const std::optional<std::string>& text : std::vector<std::optional<std::string>>{
             std::nullopt, "", " \t", "\xe2\x80\x83", "a\nb", "a\rb", "a\r\n"}) {
        SCOPED_TRACE(text.value_or("<absent>"));
        const std::optional<std::string_view> view =
            text ? std::optional<std::string_view>(*text) : std::nullopt;
        EXPECT_EQ(
            failureMessage<util::StateError>([&] { CliJwtVerifierPublicKeyStore::normalizeIssuer(view); }),
            issuerMissing);
        EXPECT_EQ(
            failureMessage<util::StateError>([&] { CliJwtVerifierPublicKeyStore::normalizeAudience(view); }),
            audienceMissing);
    }
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, WritesBothFilesOwnerOnly) {
    store.save(keyFile, "\n" + pem + "\n\n", " https://issuer.example:8443/realms/keldrow ",
               "keldrow-cli, keldrow-api");

    EXPECT_EQ(readFile(keyFile), pem + "\n");
    const auto lines = metadataLines();
    // Fatal, because the lines below are read by index.
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0], "#Origin-scoped JWT validation metadata");
    // When it was written, in the local zone, from the store's clock.
    EXPECT_EQ(lines[1].substr(0, 1), "#");
    EXPECT_NE(lines[1].find("2031"), std::string::npos) << lines[1];
    // Audience comes before issuer, and the checks rely on that order. In the issuer each colon
    // gets a backslash, which loading removes again.
    EXPECT_EQ(lines[2], "audience=keldrow-cli, keldrow-api");
    EXPECT_EQ(lines[3], "issuer=https\\://issuer.example\\:8443/realms/keldrow");
    EXPECT_EQ(store.loadValidationMetadata(keyFile),
              (Metadata{"https://issuer.example:8443/realms/keldrow", "keldrow-cli, keldrow-api"}));

    for (const auto& file : {keyFile, metadataFile()}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(permissionsOf(file), perms::owner_read | perms::owner_write);
        // The temporary file must be gone after a successful save, since the move renames it to
        // the final name.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    }
    // The directory also needs the owner's execute bit, without which its files could not be
    // opened.
    EXPECT_EQ(permissionsOf(keyFile.parent_path()), perms::owner_all);

    // Every later enrolment rewrites both; the directory is made private again.
    std::filesystem::permissions(keyFile.parent_path(), perms::all);
    // Covers the characters that have a meaning in a properties file: = and # come back escaped,
    // while the two UTF-8 bytes of the accented letter are written as they are. The leading space
    // goes in normalisation, before anything is written.
    store.save(keyFile, pem, "issuer-2", " spaced = audience #1 \xc3\xa9");
    EXPECT_EQ(store.loadValidationMetadata(keyFile), (Metadata{"issuer-2", "spaced = audience #1 \xc3\xa9"}));
    EXPECT_EQ(metadataLines()[2], "audience=spaced \\= audience \\#1 \xc3\xa9");
    EXPECT_EQ(permissionsOf(keyFile.parent_path()), perms::owner_all);
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, RefusesBadInputBeforeWritingAnything) {
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"issuer on two lines", pem, "https://issuer.example\nx", issuerMissing},
        {"blank audience", pem, "https://issuer.example", audienceMissing},
        {"no END line", "-----BEGIN PUBLIC KEY-----\n" + body, "https://issuer.example",
         "JWT verifier public key payload is not a valid PEM public key block"},
    };
    for (const auto& [name, key, issuer, message] : cases) {
        SCOPED_TRACE(name);
        // The audience is good in all rows but the one named here, so each row has a single fault.
        const std::string audience = name == "blank audience" ? " " : "keldrow-cli";
        EXPECT_EQ(failureMessage<util::StateError>([&] { store.save(keyFile, key, issuer, audience); }),
                  message);
        // Not even the directory exists, so key, issuer and audience are all checked before the
        // first file operation. Checking the audience after the key was written would leave a key
        // without metadata.
        EXPECT_FALSE(std::filesystem::exists(dir / "keys"));
    }
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, AFailedWriteKeepsTheStoredFiles) {
    store.save(keyFile, pem, "issuer-1", "audience-1");
    const std::string oldKey = readFile(keyFile);
    const std::string newPem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----";

    // A non-ASCII key cannot be written as US-ASCII.
    const std::string nonAscii = "-----BEGIN PUBLIC KEY-----\n\xc3\xa9\n-----END PUBLIC KEY-----";
    try {
        store.saveKey(keyFile, nonAscii);
        ADD_FAILURE() << "accepted";
    } catch (const util::StateError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to persist JWT verifier public key");
        // The wrapper keeps the underlying failure as its cause, so the reason for the refused
        // write is not lost.
        EXPECT_NE(util::causeOf(e), nullptr);
    }
    EXPECT_EQ(readFile(keyFile), oldKey);

    // A crash before the moves: both files stay as they were.
    files.failAt(FileStep::MOVE_ATOMICALLY);
    // Both kinds of move must fail: with the atomic one alone refused, the store falls back to the
    // replacing move and the save succeeds.
    files.failAt(FileStep::MOVE_REPLACING);
    EXPECT_EQ(
        failureMessage<util::StateError>([&] { store.save(keyFile, newPem, "issuer-2", "audience-2"); }),
        "Unable to persist JWT verifier public key");
    // Called directly, because the save above stops at the key and does not get as far as the
    // metadata.
    EXPECT_EQ(failureMessage<util::StateError>(
                  [&] { store.saveValidationMetadata(keyFile, "issuer-2", "audience-2"); }),
              "Unable to persist JWT validation metadata");
    EXPECT_EQ(readFile(keyFile), oldKey);
    EXPECT_EQ(store.loadValidationMetadata(keyFile), (Metadata{"issuer-1", "audience-1"}));

    // The two files are not one unit: the new key can stand beside the old metadata.
    files.heal();
    store.saveKey(keyFile, newPem);
    // Set after the new key is stored, so this fault hits the metadata alone.
    files.failAt(FileStep::WRITE_TEMPORARY);
    EXPECT_EQ(failureMessage<util::StateError>(
                  [&] { store.saveValidationMetadata(keyFile, "issuer-2", "audience-2"); }),
              "Unable to persist JWT validation metadata");
    EXPECT_EQ(readFile(keyFile), newPem + "\n");
    EXPECT_EQ(store.loadValidationMetadata(keyFile), (Metadata{"issuer-1", "audience-1"}));
}

// Interrupted between the two files: the metadata is written all the same.
TEST_F(CliJwtVerifierPublicKeyStoreTest, AnInterruptBetweenTheKeyAndItsMetadataWaitsForBoth) {
    store.save(keyFile, pem, "issuer-1", "audience-1");
    const std::string newPem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----";
    // EXPECT_EXIT runs this in a child process, so the signal and the installed handler leave the
    // test runner alone, while the files on disk are seen by both.
    const auto save = [&] {
        util::InterruptCleanup::install();
        int temporaries = 0;
        files.beforeStep = [&](FileStep step, const std::filesystem::path&) {
            // The first temporary file belongs to the key and the second to the metadata, so the
            // signal arrives between the two writes.
            if (step == FileStep::WRITE_TEMPORARY && ++temporaries == 2) {
                ::kill(::getpid(), SIGTERM);
                // Signals are handled asynchronously. Without this wait the save could finish
                // before the cleanup began, and the test would prove nothing.
                keldrow::testing::cleanupStartedWithin(std::chrono::seconds(10));
            }
        };
        store.save(keyFile, newPem, "issuer-2", "audience-2");
        // The cleanup is expected to end the process by the signal here. If this call returned,
        // the exit below would give status 0 and the expectation would fail.
        util::InterruptCleanup::awaitCleanup();
        ::_exit(0);
    };
    EXPECT_EXIT(save(), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(readFile(keyFile), newPem + "\n");
    EXPECT_EQ(store.loadValidationMetadata(keyFile), (Metadata{"issuer-2", "audience-2"}));
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, SavesWhereTheFileSystemRefusesPermissionsOrAtomicMoves) {
    // Neither refusal may fail the save: permissions are set where the file system allows it, and
    // a refused atomic move is followed by a replacing one.
    files.failAt(FileStep::SET_PERMISSIONS);
    files.failAt(FileStep::MOVE_ATOMICALLY);

    store.save(keyFile, pem, "issuer", "audience");

    EXPECT_TRUE(files.took("move-replacing"));
    EXPECT_EQ(readFile(keyFile), pem + "\n");
    EXPECT_EQ(store.loadValidationMetadata(keyFile), (Metadata{"issuer", "audience"}));
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, ReadsTheMetadataFile) {
    // An absent file means nothing was enrolled and is no error, unlike the empty file below,
    // which is refused for its missing issuer.
    EXPECT_EQ(store.loadValidationMetadata(keyFile), std::nullopt);

    // With metadata set, the load must return it; without, the load must fail with message.
    struct Case {
        std::string name;
        std::string text;
        std::optional<Metadata> metadata;
        std::string message;
    };
    // The first row mixes both comment signs' syntax rules: CRLF ends, blanks around keys, a colon
    // as separator and a continued line whose leading blanks are dropped, giving "one,two". Loaded
    // values pass the same checks as saved ones, so an escaped \n becomes a real line feed and is
    // refused. With both values missing, the issuer is reported.
    const std::vector<Case> cases = {
        {"hand-written", "! note\r\n  issuer : https\\://a.example \r\naudience = one,\\\n    two\r\n",
         Metadata{"https://a.example", "one,two"}, ""},
        {"a later line wins", "issuer=a\naudience=b\nissuer=c\n", Metadata{"c", "b"}, ""},
        {"unicode escape", "issuer=\\u00e9\naudience=x", Metadata{"\xc3\xa9", "x"}, ""},
        {"no audience", "#x\nissuer=https\\://a.example\n", std::nullopt, audienceMissing},
        {"blank issuer", "issuer=   \naudience=x\n", std::nullopt, issuerMissing},
        {"escaped line feed in the issuer", "issuer=a\\nb\naudience=x\n", std::nullopt, issuerMissing},
        {"empty file", "", std::nullopt, issuerMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(metadataFile(), c.text);
        if (c.metadata) {
            EXPECT_EQ(store.loadValidationMetadata(keyFile), c.metadata);
        } else {
            EXPECT_EQ(failureMessage<util::StateError>([&] { store.loadValidationMetadata(keyFile); }),
                      c.message);
        }
    }

    // A broken escape is a fault in the text, not in reading it, so it surfaces as ArgumentError
    // and is not wrapped.
    writeFile(metadataFile(), "issuer=\\u00zz\naudience=x\n");
    EXPECT_THROW(store.loadValidationMetadata(keyFile), util::ArgumentError);

    // The file exists here. A failed status check must be reported and not mistaken for an absent
    // file, which would return nothing.
    for (const FileStep step : {FileStep::STATUS, FileStep::READ}) {
        files.heal();
        files.failAt(step);
        EXPECT_EQ(failureMessage<util::StateError>([&] { store.loadValidationMetadata(keyFile); }),
                  "Unable to read JWT validation metadata");
    }
    files.heal();
    // The byte ff cannot occur in UTF-8, so decoding fails and is reported as a read failure with
    // its cause.
    writeFile(metadataFile(), "issuer=a\xff\naudience=x\n");
    try {
        store.loadValidationMetadata(keyFile);
        ADD_FAILURE() << "accepted";
    } catch (const util::StateError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to read JWT validation metadata");
        EXPECT_NE(util::causeOf(e), nullptr);
    }
}

TEST_F(CliJwtVerifierPublicKeyStoreTest, AKillDuringASaveLeavesTheOldFilesOrTheNewAndTheNextRunWorks) {
    // The large value makes each write longer, giving a kill more chance to land inside it, and
    // makes a cut-off file recognisable by its missing tail.
    const std::string padding(32 * 1024, 'a');
    auto audience = [&](std::uint64_t round) { return "round" + std::to_string(round) + "-" + padding; };
    // Round 0 is stored before any kill, so the check finds both files even if the first writer
    // dies at once.
    store.save(keyFile, pem, "issuer", audience(0));

    const int killed = keldrow::testing::killWhileWriting(
        150,
        [&](std::uint64_t round) {
            CliJwtVerifierPublicKeyStore writer;
            writer.save(keyFile, pem, "issuer", audience(round));
        },
        [&] {
            EXPECT_EQ(readFile(keyFile), pem + "\n");
            const auto metadata = CliJwtVerifierPublicKeyStore().loadValidationMetadata(keyFile);
            ASSERT_TRUE(metadata) << "a crash lost the validation metadata";
            EXPECT_EQ(metadata->issuer, "issuer");
            // The round on disk may be the killed one or an earlier one, so just the shape is
            // checked: a start and a complete tail.
            EXPECT_TRUE(metadata->audience.starts_with("round") && metadata->audience.ends_with(padding));
        });
    // Guards against a run in which the writers finished too soon to be killed, which would pass
    // without testing anything.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    // Whatever the killed writers left behind must not block or spoil a later save.
    CliJwtVerifierPublicKeyStore next;
    next.save(keyFile, pem, "issuer", "after");
    EXPECT_EQ(next.loadValidationMetadata(keyFile)->audience, "after");
}

}  // namespace
}  // namespace keldrow::cli::session
