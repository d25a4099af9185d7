/*
 * These tests fix the behaviour of a store that keeps connections, keyed by normalised origin, and
 * one active origin in a JSON file. Its changes read the file, alter one entry and replace the
 * file through a temporary one, so the tests check the exact bytes written, what is refused on
 * reading, and what survives failed saves, simultaneous runs and killed processes. The fixture
 * joins a temporary directory, file operations that can be told to fail, and a store using both.
 * Trust profiles pass through the store in two forms: the raw stored fields, and a normalised
 * profile built from them on request. Two short tests at the end cover the profile and the
 * exception on their own.
 */
#include "cli/config/CliConnectionStore.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/LogCapture.h"
#include "support/RunMeanwhile.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::config {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::profile::TlsTrustMode;
using client::tls::profile::TlsTrustProfile;
using client::tls::profile::TlsTrustProfileException;
using keldrow::testing::FaultyFileOperations;
using keldrow::testing::FileStep;
using keldrow::testing::LogCapture;
using keldrow::testing::permissionsOf;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;
using std::filesystem::perms;

// Log category on which the captures below listen; the log expectations depend on the store using
// exactly this name.
const std::string category = "keldrow.cli.config.CliConnectionStore";
const TlsOrigin pki = TlsOrigin::normalize("https://pki.example");
const TlsOrigin other = TlsOrigin::normalize("https://other.example:8443");
// The plain http origin of the set: it can hold a team code and environment but no TLS trust
// override.
const TlsOrigin local = TlsOrigin::normalize("http://localhost:8080");

// Puts the separator before each part except the first, so repeat("ab", 3, ":") gives ab:ab:ab
// without a trailing colon. Zero times gives empty text.
std::string repeat(const std::string& part, int times, const std::string& separator = "") {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += (i ? separator : "") + part;
    }
    return out;
}

// 32 pairs make 64 hex digits, the length of a SHA-256 value. This upper-case form without colons
// is the normalised one.
const std::string pin = repeat("AB", 32);
// The same pin as above in lower case with colons, 64 digits and 31 separators. It is used to tell
// places that normalise a pin from places that hand it back as it was written.
const std::string pinWithColons = repeat("ab", 32, ":");

// A connection object as a hand-written file might hold it.
std::string connection(const std::string& mode, const std::string& extra = "") {
    // The extra text is pasted in unchanged and has to bring its own leading comma, as in
    // ,"teamCode":7.
    return "{\"tlsTrustMode\":\"" + mode + "\"" + extra + "}";
}

// Joins raw text rather than building JSON through a library, since the cases need double names,
// wrong types and broken members. It leaves out activeOrigin, so cases about that member write the
// whole document themselves.
std::string connections(const std::string& members) {
    return "{\"connections\":{" + members + "}}";
}

// Each test gets a fresh directory, file operations and store. Tests may also write the file
// directly or open further stores on the same path, since what counts is the content on disk.
class CliConnectionStoreTest : public ::testing::Test {
  protected:
    void write(const std::string& text) const { writeFile(file, text); }
    std::string bytes() const { return readFile(file); }

    // The failure of `operation`, which must fail with a failure::CliConfigurationException.
    static failure::CliConfigurationException failure(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const failure::CliConfigurationException& e) {
            return e;
        }
        // Reached when the operation succeeds. The exception leaves the test body and makes the
        // test fail, and so does an exception of another type, which the handler above does not
        // catch.
        throw std::logic_error("no failure::CliConfigurationException");
    }
    static std::string message(const std::function<void()>& operation) { return failure(operation).what(); }

    // Read failures have two wordings: the reading and changing operations share this one, while
    // activeOrigin has its own.
    std::string readFailure() const {
        return "Unable to read CLI connection configuration at " + file.string();
    }
    std::string activeFailure() const { return "Unable to read CLI active connection at " + file.string(); }
    std::string saveFailure() const {
        return "Unable to save CLI connection configuration at " + file.string();
    }

    // The order of these members matters: file is built from dir, and store from file and files.
    // They are destroyed in reverse, so the directory goes last, after the store that works in it.
    TempDirectory dir;
    FaultyFileOperations files;
    // Neither of the two directories above the file exists at the start, so the first save has to
    // create them.
    std::filesystem::path file = dir / "home" / ".keldrow-cli" / "config.json";
    CliConnectionStore store{file, files};
};

TEST_F(CliConnectionStoreTest, WritesTheExactTextForm) {
    // This connection becomes active and stays so: putTlsProfile below does not take over from an
    // existing active origin, and NEVER leaves it alone.
    store.putScope(pki, "Acme", std::nullopt, CliConnectionStore::Activation::ALWAYS);
    store.putTlsProfile(TlsTrustProfile::tofu(other, pinWithColons));
    store.putScope(local, "team \"q\" \\ \xc3\xa9\x01", "dev", CliConnectionStore::Activation::NEVER);

    // The whole file is compared, so spacing, member order, explicit nulls and the final line
    // break are part of the contract. Connections keep the order in which they were added, and the
    // pin given with colons is stored in its plain upper-case form.
    EXPECT_EQ(bytes(),
              "{\n"
              "  \"activeOrigin\" : \"https://pki.example:443\",\n"
              "  \"connections\" : {\n"
              "    \"https://pki.example:443\" : {\n"
              "      \"teamCode\" : \"Acme\",\n"
              "      \"environment\" : null,\n"
              "      \"tlsTrustMode\" : \"SYSTEM\",\n"
              "      \"pinnedCertificateSha256\" : null,\n"
              "      \"trustStorePath\" : null\n"
              "    },\n"
              "    \"https://other.example:8443\" : {\n"
              "      \"teamCode\" : null,\n"
              "      \"environment\" : null,\n"
              "      \"tlsTrustMode\" : \"TOFU\",\n"
              "      \"pinnedCertificateSha256\" : \"" +
                  pin +
                  "\",\n"
                  "      \"trustStorePath\" : null\n"
                  "    },\n"
                  "    \"http://localhost:8080\" : {\n"
                  "      \"teamCode\" : \"team \\\"q\\\" \\\\ \xc3\xa9\\u0001\",\n"
                  "      \"environment\" : \"dev\",\n"
                  "      \"tlsTrustMode\" : \"SYSTEM\",\n"
                  "      \"pinnedCertificateSha256\" : null,\n"
                  "      \"trustStorePath\" : null\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    EXPECT_EQ(store.find(local)->teamCode(), "team \"q\" \\ \xc3\xa9\x01");
}

TEST_F(CliConnectionStoreTest, RemovingTheLastConnectionLeavesAnEmptyFile) {
    // The first connection stored becomes the active one even though it arrives as a trust profile
    // and not through putScope with activation.
    store.putTlsProfile(TlsTrustProfile::trustStore(pki, dir / "ca.pem"));
    EXPECT_EQ(store.activeOrigin(), pki);

    EXPECT_TRUE(store.removeTlsProfile(pki));

    // The entry had a trust override but no scope, so removing the override removes it whole, and
    // the active origin that pointed to it becomes null. The file itself stays, with an empty
    // connections object.
    EXPECT_EQ(bytes(),
              "{\n"
              "  \"activeOrigin\" : null,\n"
              "  \"connections\" : { }\n"
              "}\n");
    EXPECT_TRUE(store.load().empty());
    EXPECT_EQ(store.activeOrigin(), std::nullopt);
}

TEST_F(CliConnectionStoreTest, WithoutAFileNothingIsStoredAndNothingIsCreated) {
    EXPECT_TRUE(store.load().empty());
    EXPECT_TRUE(store.listTlsProfiles().empty());
    EXPECT_EQ(store.find(pki), std::nullopt);
    EXPECT_EQ(store.findTlsProfile(pki), std::nullopt);
    EXPECT_EQ(store.activeOrigin(), std::nullopt);
    EXPECT_FALSE(store.removeTlsProfile(pki));
    // Even removeTlsProfile, which could have written, must not create the directory when there is
    // nothing to remove.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

    // Neither team nor environment is given, yet an entry is made: being known and active is worth
    // storing by itself.
    store.putScope(pki, std::nullopt, std::nullopt, CliConnectionStore::Activation::ALWAYS);

    EXPECT_EQ(store.activeOrigin(), pki);
    EXPECT_EQ(store.find(pki), CliConnectionProfile::empty());
    // File and directory are open to their owner alone, and the temporary file is gone once the
    // save is done.
    EXPECT_EQ(permissionsOf(file), perms::owner_read | perms::owner_write);
    EXPECT_EQ(permissionsOf(file.parent_path()), perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(CliConnectionStoreTest, KeepsItsPathAbsoluteAndNormalised) {
    EXPECT_EQ(CliConnectionStore(dir / "a" / ".." / "b" / "." / "config.json").path(),
              dir / "b" / "config.json");
    // A relative path is resolved against the current directory when the store is made.
    EXPECT_EQ(CliConnectionStore("rel/config.json").path(),
              std::filesystem::current_path() / "rel" / "config.json");
    EXPECT_EQ(CliConnectionStore::forConfiguredPath(file.string()).path(), file);
    // The length is passed because a string built from the bare literal would end at the NUL and
    // contain just a valid "a".
    EXPECT_THROW(CliConnectionStore::forConfiguredPath(std::string("a\0b", 3)), util::ArgumentError);
}

TEST_F(CliConnectionStoreTest, ReadsHandWrittenFiles) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t count;
    };
    // Shows how much a person may leave out or spell differently: absent or null members, other
    // white space, and an origin with capitals, the default port and a closing slash. In the last
    // case the first of the two entries is TOFU without a pin, which would be refused on its own,
    // so it loads only because the second entry replaces it before the trust fields are checked.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"both null", "{\"activeOrigin\":null,\"connections\":null}", 0},
        {"empty connections", "\r\n\t{ \"connections\" : { } }\r\n", 0},
        {"compact", connections("\"https://pki.example\":" + connection("SYSTEM")), 1},
        {"every key missing but the mode",
         connections("\"HTTPS://PKI.example:443/\":" +
                     connection("TOFU", ",\"pinnedCertificateSha256\":\"" + pin + "\"")),
         1},
        {"http loopback in SYSTEM mode",
         connections("\"http://localhost:8080\":" +
                     connection("SYSTEM", ",\"pinnedCertificateSha256\":null")),
         1},
        {"the same name twice",
         connections("\"https://pki.example\":" + connection("TOFU") +
                     ",\"https://pki.example\":" + connection("SYSTEM")),
         1},
    };
    // The check after this loop reads the file left by the last case, so the case with the double
    // name has to remain at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(store.load().size(), c.count);
    }
    // The later of two verbatim names wins.
    EXPECT_EQ(store.find(pki)->tlsTrustMode(), TlsTrustMode::SYSTEM);
}

TEST_F(CliConnectionStoreTest, LogsWhatItReadsAndSaves) {
    LogCapture log(category);
    write("{}");
    store.load();
    // An empty object counts as uninitialised and is logged at debug level, not as an error.
    EXPECT_TRUE(log.contains("debug CLI connection configuration is uninitialized: path=" + file.string()));

    store.putScope(pki, "acme", std::nullopt, CliConnectionStore::Activation::ALWAYS);
    // The line for a save spells out the active origin, while the line for a load says just
    // whether there is one.
    EXPECT_TRUE(log.contains("info CLI connections saved: path=" + file.string() +
                             " count=1 activeOrigin=https://pki.example:443"));
    store.load();
    EXPECT_TRUE(log.contains("debug CLI connections loaded: path=" + file.string() +
                             " count=1 activeOriginPresent=true"));
    store.putTlsProfile(TlsTrustProfile::tofu(other, pin));
    store.removeTlsProfile(pki);
    // Replaces the file with a single entry that has no scope and is not active. Removing its
    // trust then empties the store, which is what the count=0 and <unset> in the expected line
    // need.
    write(connections("\"https://pki.example\":" +
                      connection("TOFU", ",\"pinnedCertificateSha256\":\"" + pin + "\"")));
    store.removeTlsProfile(pki);
    EXPECT_TRUE(
        log.contains("info CLI connections saved: path=" + file.string() + " count=0 activeOrigin=<unset>"));
    EXPECT_FALSE(log.contains("error"));
}

// Damaged, truncated and foreign files: every operation that reads the file
// fails with the same message, and none of them writes it.
TEST_F(CliConnectionStoreTest, RefusesInvalidFilesWithoutTouchingThem) {
    const std::string activeUnknown = "CLI connection configuration points to an unknown active origin.";
    const std::string invalidOrigin = "CLI connection configuration contains an invalid origin.";
    const std::string incomplete = "CLI connection configuration contains an incomplete connection.";
    const std::string override = "Plain HTTP connections cannot use a TLS trust override.";
    const std::string material = "Plain HTTP connections cannot contain TLS trust material.";
    const std::string invalidTls = "CLI connection contains invalid TLS trust material.";
    // A valid entry for the cases that are to fail for something else. Its name carries the port,
    // so the duplicate case can add the same origin without one.
    const std::string good = "\"https://pki.example:443\":" + connection("SYSTEM");
    struct Case {
        std::string name;
        std::string text;
        std::string message;  // empty: a read failure
    };
    // An empty message marks files that fail while being read: broken JSON, wrong types, unknown
    // members or modes, malformed UTF-8. The others parse, but break a rule that has its own
    // message. The default port case has two different JSON names, so both survive parsing and
    // clash only after normalisation. For http even an empty pin counts as trust material, while a
    // null pin is accepted in the hand-written cases above.
    const std::vector<Case> cases = {
        {"zero bytes", "", ""},
        {"white space only", " \n", ""},
        {"truncated",
         "{\"activeOrigin\" : \"https://pki.example:443\",\n  \"connections\" : {\n    \"https://pki", ""},
        {"trailing text", "{} {}", ""},
        {"a comment", "// keldrow\n{}", ""},
        {"foreign", "{\"name\":\"another-tool\",\"version\":3}", ""},
        {"an array", "[1, 2]", ""},
        {"a string", "\"config\"", ""},
        {"active origin not a string", "{\"activeOrigin\":5}", ""},
        {"connections an array", "{\"connections\":[]}", ""},
        {"connection an array", connections("\"https://pki.example\":[]"), ""},
        {"team code a number",
         connections("\"https://pki.example\":" + connection("SYSTEM", ",\"teamCode\":7")), ""},
        {"misspelt key",
         connections("\"https://pki.example\":" + connection("SYSTEM", ",\"teamcode\":\"x\"")), ""},
        {"unknown mode", connections("\"https://pki.example\":" + connection("PINNED")), ""},
        {"mode in lower case", connections("\"https://pki.example\":" + connection("system")), ""},
        {"path with NUL",
         connections("\"https://pki.example\":" +
                     connection("TRUST_STORE", ",\"trustStorePath\":\"a\\u0000b\"")),
         ""},
        {"malformed UTF-8",
         connections("\"https://pki.example\":" + connection("SYSTEM", ",\"teamCode\":\"\xc3\"")), ""},
        {"JSON null", "null", "CLI connection configuration is empty."},
        {"active origin without connections", "{\"activeOrigin\":\"https://pki.example\"}", activeUnknown},
        {"active origin not stored",
         "{\"activeOrigin\":\"https://other.example:8443\",\"connections\":{" + good + "}}", activeUnknown},
        {"active origin invalid", "{\"activeOrigin\":\"ftp://pki.example\",\"connections\":{" + good + "}}",
         invalidOrigin},
        {"member name invalid", connections("\"pki.example\":" + connection("SYSTEM")), invalidOrigin},
        {"member name with a path", connections("\"https://pki.example/api\":" + connection("SYSTEM")),
         invalidOrigin},
        {"connection null", connections("\"https://pki.example\":null"), incomplete},
        {"connection without mode", connections("\"https://pki.example\":{\"teamCode\":\"acme\"}"),
         incomplete},
        {"default port twice", connections(good + ",\"https://pki.example\":" + connection("SYSTEM")),
         "CLI connection configuration contains duplicate normalized origins."},
        {"http in TOFU mode",
         connections("\"http://localhost\":" +
                     connection("TOFU", ",\"pinnedCertificateSha256\":\"" + pin + "\"")),
         override},
        {"http in TRUST_STORE mode",
         connections("\"http://127.0.0.1\":" + connection("TRUST_STORE", ",\"trustStorePath\":\"ca.pem\"")),
         override},
        {"http with an empty pin",
         connections("\"http://[::1]:8080\":" + connection("SYSTEM", ",\"pinnedCertificateSha256\":\"\"")),
         material},
        {"http with a path",
         connections("\"http://localhost\":" + connection("SYSTEM", ",\"trustStorePath\":\"ca.pem\"")),
         material},
        {"malformed pin",
         connections("\"https://pki.example\":" + connection("TOFU", ",\"pinnedCertificateSha256\":\"abc\"")),
         invalidTls},
        {"TOFU without pin", connections("\"https://pki.example\":" + connection("TOFU")), invalidTls},
        {"blank trust-store path",
         connections("\"https://pki.example\":" + connection("TRUST_STORE", ",\"trustStorePath\":\"  \"")),
         invalidTls},
        {"TRUST_STORE without path", connections("\"https://pki.example\":" + connection("TRUST_STORE")),
         invalidTls},
    };
    // Includes the three changing operations, because they read the file first and must give up
    // before saving. activeOrigin is left out: it has other wording and looser checks, which the
    // next test covers.
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"load", [&] { store.load(); }},
        {"find", [&] { store.find(pki); }},
        {"findTlsProfile", [&] { store.findTlsProfile(pki); }},
        {"listTlsProfiles", [&] { store.listTlsProfiles(); }},
        {"putScope", [&] { store.putScope(pki, "acme", "prod", CliConnectionStore::Activation::ALWAYS); }},
        {"putTlsProfile", [&] { store.putTlsProfile(TlsTrustProfile::tofu(pki, pin)); }},
        {"removeTlsProfile", [&] { store.removeTlsProfile(pki); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        const std::string expected = c.message.empty() ? readFailure() : c.message;
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            // A new capture for each operation, so an error logged by an earlier one cannot
            // satisfy or spoil the check.
            LogCapture log(category);
            const auto refused = failure(operation);
            EXPECT_EQ(std::string(refused.what()), expected);
            EXPECT_EQ(refused.reason(), failure::CliFailureReason::CONFIGURATION);
            // Only a read failure is logged, with what caused it.
            EXPECT_EQ(
                log.contains("error CLI connection configuration could not be read: path=" + file.string()),
                c.message.empty());
            // A cause is expected where the failure wraps another one: reading, parsing an origin
            // or building a trust profile. Rules such as an unknown active origin or a duplicate
            // have no cause to carry.
            EXPECT_EQ(util::causeOf(refused) != nullptr,
                      c.message.empty() || c.message == invalidOrigin || c.message == invalidTls);
        }
        // Checked after all the operations have run, so it also shows that none of the three
        // changing ones replaced the damaged file.
        EXPECT_EQ(bytes(), c.text);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    }
}

// activeOrigin is more lenient than load. With no active origin it answers none for JSON null and
// does not judge the connections, so a nonsense member name passes. Text that cannot be parsed
// still fails. Once an active origin is set, the connections are checked too, and an incomplete
// entry for some other origin is enough to refuse.
TEST_F(CliConnectionStoreTest, ReadsTheActiveOriginWithoutValidatingAnUnusedFile) {
    const std::string good = "\"https://pki.example:443\":" + connection("SYSTEM");
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> message;  // none: no active origin
    };
    const std::vector<Case> cases = {
        {"JSON null", "null", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"damaged connections, none active", connections("\"nonsense\":null"), std::nullopt},
        {"zero bytes", "", activeFailure()},
        {"foreign", "{\"name\":\"another-tool\"}", activeFailure()},
        {"active origin invalid", "{\"activeOrigin\":\"https://\",\"connections\":{" + good + "}}",
         "CLI connection configuration contains an invalid origin."},
        {"active origin not stored",
         "{\"activeOrigin\":\"https://other.example:8443\",\"connections\":{" + good + "}}",
         "CLI connection configuration points to an unknown active origin."},
        {"another connection incomplete",
         "{\"activeOrigin\":\"https://pki.example\",\"connections\":{" + good +
             ",\"https://x.example\":null}}",
         "CLI connection configuration contains an incomplete connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        LogCapture log(category);
        // No message in the case means the call succeeds and reports no active origin, so there is
        // no failure to compare.
        if (!c.message) {
            EXPECT_EQ(store.activeOrigin(), std::nullopt);
            continue;
        }
        EXPECT_EQ(message([&] { store.activeOrigin(); }), *c.message);
        // As with load, an error is logged when the file could not be read, but not when its
        // content breaks a rule.
        EXPECT_EQ(log.contains("error CLI active origin could not be read: path=" + file.string()),
                  *c.message == activeFailure());
    }
    // The active origin and the member name are spelt differently, and match only because both are
    // normalised before they are compared.
    write("{\"activeOrigin\":\"HTTPS://PKI.EXAMPLE\",\"connections\":{" + good + "}}");
    EXPECT_EQ(store.activeOrigin(), pki);
}

TEST_F(CliConnectionStoreTest, AReadFailureCarriesItsCause) {
    write("{\"connections\":{\"https://pki.example\":" + connection("SYSTEM", ",\"teamcode\":\"x\"") + "}}");
    const auto refused = failure([&] { store.load(); });
    // Looks for the parser's error type in the described chain, so the detail about the misspelt
    // member is still there beneath the general message.
    EXPECT_NE(util::describeChain(refused).find("Caused by: keldrow::util::JsonFormatError"),
              std::string::npos);

    // The file is valid now, so the failures below can come only from the injected fault. It stays
    // in force until healed and therefore hits both calls.
    write("{}");
    files.failAt(FileStep::READ);
    EXPECT_EQ(message([&] { store.load(); }), readFailure());
    EXPECT_EQ(message([&] { store.activeOrigin(); }), activeFailure());
}

TEST_F(CliConnectionStoreTest, FindTlsProfileOfAnHttpOriginDoesNotReadTheFile) {
    // An empty file would make a read fail, so returning none already shows the file was not
    // consulted. The two checks on the recorded steps confirm that it was not even looked for.
    write("");
    EXPECT_EQ(store.findTlsProfile(local), std::nullopt);
    EXPECT_FALSE(files.took("read"));
    EXPECT_FALSE(files.took("status"));
}

TEST_F(CliConnectionStoreTest, KeepsStoredValuesAsWrittenAndNormalisesOnlyTrustProfiles) {
    // Each entry carries something a tidy writer would not produce: a pin with colons and an
    // unused path, a pin and path left over under SYSTEM, and a path with a detour. The four
    // backslashes in the source are two in the JSON and one in the value.
    write(
        "{\"activeOrigin\":\"https://other.example:8443\",\"connections\":{"
        "\"https://"
        "pki.example:443\":{\"teamCode\":\"Acme\",\"tlsTrustMode\":\"TOFU\",\"pinnedCertificateSha256\":\"" +
        pinWithColons +
        "\",\"trustStorePath\":\"ignored.pem\"},"
        "\"https://other.example:8443\":{\"tlsTrustMode\":\"SYSTEM\",\"pinnedCertificateSha256\":\"" +
        pin +
        "\",\"trustStorePath\":\"left\\\\over.pem\"},"
        "\"https://store.example:443\":{\"tlsTrustMode\":\"TRUST_STORE\",\"trustStorePath\":\"certs/../"
        "ca.pem\"}}}");

    // find returns the stored fields untouched, including the path that TOFU does not use.
    // findTlsProfile builds a profile from them, so the pin loses its colons and the unused path
    // is gone.
    EXPECT_EQ(store.find(pki), CliConnectionProfile("Acme", std::nullopt, TlsTrustMode::TOFU, pinWithColons,
                                                    std::filesystem::path("ignored.pem")));
    EXPECT_EQ(store.findTlsProfile(pki), TlsTrustProfile::tofu(pki, pin));
    EXPECT_EQ(store.find(other)->pinnedCertificateSha256(), pin);
    // The stored pin is still there, but SYSTEM mode ignores it when the profile is built.
    EXPECT_EQ(store.findTlsProfile(other), TlsTrustProfile::system(other));
    const TlsOrigin storeOrigin = TlsOrigin::normalize("https://store.example");
    // A relative path is resolved against the current directory, not the directory of the
    // configuration file, and certs/.. cancels out.
    EXPECT_EQ(store.findTlsProfile(storeOrigin)->trustStorePath(),
              std::filesystem::current_path() / "ca.pem");
    EXPECT_EQ(store.listTlsProfiles().size(), 3U);

    // A change of one origin writes the others back as they were read, in the
    // loaded order, with the new origin last.
    store.putScope(local, std::nullopt, "dev", CliConnectionStore::Activation::NEVER);

    // Pin, paths and leftovers come back exactly as they were written by hand, although reading
    // had accepted them in normalised form. A store that saved its normalised profiles would
    // silently rewrite entries nobody had asked to change.
    EXPECT_EQ(bytes(),
              "{\n"
              "  \"activeOrigin\" : \"https://other.example:8443\",\n"
              "  \"connections\" : {\n"
              "    \"https://pki.example:443\" : {\n"
              "      \"teamCode\" : \"Acme\",\n"
              "      \"environment\" : null,\n"
              "      \"tlsTrustMode\" : \"TOFU\",\n"
              "      \"pinnedCertificateSha256\" : \"" +
                  pinWithColons +
                  "\",\n"
                  "      \"trustStorePath\" : \"ignored.pem\"\n"
                  "    },\n"
                  "    \"https://other.example:8443\" : {\n"
                  "      \"teamCode\" : null,\n"
                  "      \"environment\" : null,\n"
                  "      \"tlsTrustMode\" : \"SYSTEM\",\n"
                  "      \"pinnedCertificateSha256\" : \"" +
                  pin +
                  "\",\n"
                  "      \"trustStorePath\" : \"left\\\\over.pem\"\n"
                  "    },\n"
                  "    \"https://store.example:443\" : {\n"
                  "      \"teamCode\" : null,\n"
                  "      \"environment\" : null,\n"
                  "      \"tlsTrustMode\" : \"TRUST_STORE\",\n"
                  "      \"pinnedCertificateSha256\" : null,\n"
                  "      \"trustStorePath\" : \"certs/../ca.pem\"\n"
                  "    },\n"
                  "    \"http://localhost:8080\" : {\n"
                  "      \"teamCode\" : null,\n"
                  "      \"environment\" : \"dev\",\n"
                  "      \"tlsTrustMode\" : \"SYSTEM\",\n"
                  "      \"pinnedCertificateSha256\" : null,\n"
                  "      \"trustStorePath\" : null\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
}

TEST_F(CliConnectionStoreTest, PutScopeKeepsWhatIsNotGiven) {
    store.putTlsProfile(TlsTrustProfile::tofu(pki, pin));
    store.putScope(pki, "acme", "prod", CliConnectionStore::Activation::ALWAYS);
    // An absent team code means "leave it", not "clear it", so acme stays while prod becomes
    // stage. The pin set by the first call is untouched, since putScope does not alter trust.
    store.putScope(pki, std::nullopt, "stage", CliConnectionStore::Activation::ALWAYS);
    EXPECT_EQ(store.find(pki), CliConnectionProfile("acme", "stage", TlsTrustMode::TOFU, pin, std::nullopt));

    // Stored as given: neither trimmed nor lower-cased, an empty text included.
    store.putScope(other, " Team ", "", CliConnectionStore::Activation::ALWAYS);
    EXPECT_EQ(store.find(other),
              CliConnectionProfile(" Team ", "", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    // ALWAYS moves the active origin away from pki, even though that one was still valid.
    EXPECT_EQ(store.activeOrigin(), other);

    // Without activation the stored active origin stays.
    store.putScope(local, "x", std::nullopt, CliConnectionStore::Activation::NEVER);
    EXPECT_EQ(store.activeOrigin(), other);
    EXPECT_EQ(store.load().size(), 3U);
}

TEST_F(CliConnectionStoreTest, PutTlsProfileKeepsScopeAndActiveOrigin) {
    store.putScope(pki, "acme", "prod", CliConnectionStore::Activation::ALWAYS);

    // The stored path is the absolute, normalised one of the profile, so it does not depend on
    // where a later run is started. Paths written by hand, in contrast, stay as they are.
    store.putTlsProfile(TlsTrustProfile::trustStore(pki, "certs/./ca.pem"));
    store.putTlsProfile(TlsTrustProfile::tofu(other, pinWithColons));

    EXPECT_EQ(store.find(pki), CliConnectionProfile("acme", "prod", TlsTrustMode::TRUST_STORE, std::nullopt,
                                                    std::filesystem::current_path() / "certs" / "ca.pem"));
    EXPECT_EQ(store.find(other),
              CliConnectionProfile(std::nullopt, std::nullopt, TlsTrustMode::TOFU, pin, std::nullopt));
    // Adding the second connection did not change the active origin, because there already was
    // one.
    EXPECT_EQ(store.activeOrigin(), pki);

    // Going back to system trust clears the stored path but leaves the entry and its scope in
    // place.
    store.putTlsProfile(TlsTrustProfile::system(pki));
    EXPECT_EQ(store.find(pki),
              CliConnectionProfile("acme", "prod", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
}

TEST_F(CliConnectionStoreTest, RemoveTlsProfileDropsOnlyTrustOverrides) {
    // Sets up the situations that removal tells apart: an active entry without scope, an inactive
    // one without scope, an http entry that has only a scope, and an entry with both scope and
    // trust.
    store.putTlsProfile(TlsTrustProfile::tofu(other, pin));  // active: other, no scope
    store.putTlsProfile(TlsTrustProfile::tofu(pki, pin));    // no scope
    store.putScope(local, "acme", std::nullopt, CliConnectionStore::Activation::NEVER);
    store.putTlsProfile(
        TlsTrustProfile::trustStore(TlsOrigin::normalize("https://scoped.example"), "/ca.pem"));
    store.putScope(TlsOrigin::normalize("https://scoped.example"), "acme", std::nullopt, CliConnectionStore::Activation::NEVER);

    // A scoped entry stays with system trust.
    EXPECT_TRUE(store.removeTlsProfile(TlsOrigin::normalize("https://scoped.example")));
    EXPECT_EQ(store.find(TlsOrigin::normalize("https://scoped.example")),
              CliConnectionProfile("acme", std::nullopt, TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));

    // An unscoped entry goes, and the active origin stays when it is another.
    EXPECT_TRUE(store.removeTlsProfile(pki));
    EXPECT_EQ(store.find(pki), std::nullopt);
    EXPECT_EQ(store.activeOrigin(), other);

    // The active origin goes with its entry.
    EXPECT_TRUE(store.removeTlsProfile(other));
    EXPECT_EQ(store.activeOrigin(), std::nullopt);
    // The http entry and the scoped one are left; the two without a scope went with their trust.
    EXPECT_EQ(store.load().size(), 2U);

    // Nothing to drop: false, and the file is not written.
    const std::string before = bytes();
    files.failAt(FileStep::WRITE);
    // Three different reasons for having nothing to drop: the scoped entry is already back on
    // system trust, the http one had no override, and the last origin has no entry.
    EXPECT_FALSE(store.removeTlsProfile(TlsOrigin::normalize("https://scoped.example")));
    EXPECT_FALSE(store.removeTlsProfile(local));
    EXPECT_FALSE(store.removeTlsProfile(TlsOrigin::normalize("https://unknown.example")));
    EXPECT_EQ(bytes(), before);
}

TEST_F(CliConnectionStoreTest, SavesThroughTheFallbacksOfTheWriter) {
    store.putScope(pki, "acme", std::nullopt, CliConnectionStore::Activation::ALWAYS);
    // Keeps the bytes of an ordinary save, so that the save through the fallbacks can be held to
    // the same result.
    const std::string expected = bytes();
    std::filesystem::remove(file);

    // With the atomic move refused the writer has to fall back to a replacing move, and a refused
    // change of permissions must not stop the save either.
    files.failAt(FileStep::MOVE_ATOMICALLY);
    files.failAt(FileStep::SET_PERMISSIONS);
    store.putScope(pki, "acme", std::nullopt, CliConnectionStore::Activation::ALWAYS);

    EXPECT_TRUE(files.took("move-replacing"));
    EXPECT_EQ(bytes(), expected);
    EXPECT_EQ(store.find(pki)->teamCode(), "acme");
}

TEST_F(CliConnectionStoreTest, AFailedSaveLeavesThePreviousFile) {
    store.putScope(pki, "acme", std::nullopt, CliConnectionStore::Activation::ALWAYS);
    const std::string before = bytes();
    // The first case blocks both kinds of move, because with just the atomic one blocked the
    // writer would succeed through its fallback, as the previous test shows.
    const std::vector<std::pair<std::string, std::vector<FileStep>>> cases = {
        {"crash between the temporary file and the move",
         {FileStep::MOVE_ATOMICALLY, FileStep::MOVE_REPLACING}},
        {"disk full", {FileStep::WRITE_TEMPORARY}},
        {"directory cannot be created", {FileStep::CREATE_DIRECTORIES}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        // Faults stay armed until healed, so without this the steps of one case would still fail
        // in the next.
        files.heal();
        for (const FileStep step : steps) {
            files.failAt(step);
        }
        LogCapture log(category);
        const auto refused = failure([&] { store.putScope(pki, "other", "prod", CliConnectionStore::Activation::ALWAYS); });
        EXPECT_EQ(std::string(refused.what()), saveFailure());
        // The message is the same in all the cases; the cause is what tells a full disk from a
        // refused move.
        EXPECT_NE(util::causeOf(refused), nullptr);
        EXPECT_TRUE(
            log.contains("error CLI connection configuration could not be saved: path=" + file.string()));
        // The info line announces a completed save, so it must not appear when the save failed.
        EXPECT_FALSE(log.contains("info"));
        EXPECT_EQ(bytes(), before);
        files.heal();
        EXPECT_EQ(store.find(pki)->teamCode(), "acme");
    }

    // Text that JSON cannot carry is refused before anything is written.
    const auto refused = failure([&] { store.putScope(pki, std::string("bad \xff"), std::nullopt, CliConnectionStore::Activation::ALWAYS); });
    EXPECT_EQ(std::string(refused.what()), saveFailure());
    EXPECT_EQ(bytes(), before);
}

// Another run changes the file while this one is between its read and its
// replace: each waits for the other's lock, so both changes stay.
TEST_F(CliConnectionStoreTest, AChangeOfAnotherRunMeanwhileIsKept) {
    using Change = std::function<void(CliConnectionStore&)>;
    struct Case {
        const char* name;
        Change change;
        Change otherChange;
        // team code of pki, and of the other origin or its pin; absent: no entry
        std::optional<std::string> otherHolds;
    };
    // Shared by all three cases, as the first change or as the second, which is why the team code
    // of pki must read blue whichever case ran.
    const Change scopePki = [](CliConnectionStore& s) { s.putScope(pki, "blue", "prod", config::CliConnectionStore::Activation::ALWAYS); };
    const std::vector<Case> cases = {
        {"two scopes", scopePki,
         [](CliConnectionStore& s) { s.putScope(other, "green", std::nullopt, config::CliConnectionStore::Activation::NEVER); }, "green"},
        {"a scope and a pinned trust", scopePki,
         [](CliConnectionStore& s) { s.putTlsProfile(TlsTrustProfile::tofu(other, repeat("CD", 32))); },
         repeat("CD", 32)},
        {"a removed trust and a scope", [](CliConnectionStore& s) { EXPECT_TRUE(s.removeTlsProfile(other)); },
         scopePki, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the same two entries. The other origin has a pin but no scope, so
        // removing its trust deletes it entirely. It is stored first and so becomes active, and
        // NEVER leaves that as it is.
        std::filesystem::remove(file);
        CliConnectionStore(file).putTlsProfile(TlsTrustProfile::tofu(other, pin));
        CliConnectionStore(file).putScope(pki, std::nullopt, std::nullopt, config::CliConnectionStore::Activation::NEVER);
        // The second run gets its own file operations and its own store on the same path, so the
        // two share nothing but what is on disk.
        FaultyFileOperations otherFiles;
        CliConnectionStore otherStore(file, otherFiles);
        keldrow::testing::changeWhileAnotherRuns(
            files, [&] { c.change(store); }, otherFiles, [&] { c.otherChange(otherStore); });

        // Reads through a third store, which has taken part in neither change and sees just what
        // the file holds.
        CliConnectionStore reader(file);
        const auto scoped = reader.find(pki);
        ASSERT_TRUE(scoped);
        EXPECT_EQ(scoped->teamCode(), "blue");
        const auto kept = reader.find(other);
        if (!c.otherHolds) {
            // If the scope change had saved from a copy read before the removal, the removed entry
            // would be back here.
            EXPECT_EQ(kept, std::nullopt);
            continue;
        }
        ASSERT_TRUE(kept);
        // The expected text is either a team code or a pin depending on the case, and the two
        // values cannot be confused, so matching one of the fields is enough.
        EXPECT_TRUE(kept->teamCode() == c.otherHolds || kept->pinnedCertificateSha256() == c.otherHolds);
    }
}

TEST_F(CliConnectionStoreTest, AKillDuringASaveLeavesTheOldFileOrTheNewAndTheNextRunWorks) {
    // A long team code so that a kill often lands inside the write itself.
    const std::string padding(64 * 1024, 't');
    store.putTlsProfile(TlsTrustProfile::tofu(other, pin));
    // The first value has the same form as the later rounds, so the check also holds when a kill
    // comes before the first new save is complete.
    store.putScope(pki, "round0-" + padding, "env", CliConnectionStore::Activation::ALWAYS);

    const int killed = keldrow::testing::killWhileWriting(
        150,
        [&](std::uint64_t round) {
            // Opens a new store for each round, as a separate run of the program would, and
            // rewrites only pki. The other connection is there to show whether a broken save loses
            // neighbours.
            CliConnectionStore writer(file);
            writer.putScope(pki, "round" + std::to_string(round) + "-" + padding, "env", config::CliConnectionStore::Activation::ALWAYS);
        },
        [&] {
            CliConnectionStore reader(file);
            const auto kept = reader.find(other);
            // A failed ASSERT leaves this lambda but not the whole test. Here it prevents the next
            // line from reading an entry that is not there.
            ASSERT_TRUE(kept) << "a crash lost the other connection";
            EXPECT_EQ(kept->pinnedCertificateSha256(), pin);
            const auto current = reader.find(pki);
            ASSERT_TRUE(current && current->teamCode()) << "a crash lost the connection being rewritten";
            // Which round survived cannot be known, so the check asks for a whole value instead.
            // The start and the full padding must both be present; a value cut short would lack
            // part of its padding.
            EXPECT_TRUE(current->teamCode()->starts_with("round") && current->teamCode()->ends_with(padding));
            EXPECT_EQ(reader.activeOrigin(), pki);
        });
    // Too few kills would let the test pass without having tried much, so a minimum is required.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    CliConnectionStore next(file);
    // Whatever the killed writers left next to the file must not block a later save.
    next.putScope(pki, "after", "env", config::CliConnectionStore::Activation::ALWAYS);
    EXPECT_EQ(next.find(pki)->teamCode(), "after");
    // Still just the two connections: the interrupted rounds added no entry.
    EXPECT_EQ(next.load().size(), 2U);
}

TEST(CliConnectionProfileTest, BuildsTheTrustProfileTheModeAsksFor) {
    const std::filesystem::path path = "/etc/keldrow/ca.pem";
    struct Case {
        std::string name;
        CliConnectionProfile profile;
        TlsTrustProfile trust;
    };
    // Each profile holds both a pin and a path, so the result shows that the mode alone decides
    // which of them is used. The unused field is ignored, not refused. The TOFU case also turns
    // the pin with colons into its normal form.
    const std::vector<Case> cases = {
        {"SYSTEM ignores pin and path",
         {"t", "e", TlsTrustMode::SYSTEM, pin, path},
         TlsTrustProfile::system(pki)},
        {"TOFU ignores the path",
         {std::nullopt, std::nullopt, TlsTrustMode::TOFU, pinWithColons, path},
         TlsTrustProfile::tofu(pki, pin)},
        {"TRUST_STORE ignores the pin",
         {std::nullopt, std::nullopt, TlsTrustMode::TRUST_STORE, pin, path},
         TlsTrustProfile::trustStore(pki, path)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.profile.toTlsProfile(pki), c.trust);
    }
    // An http origin has no TLS profile at all, so even a profile without any override throws.
    EXPECT_THROW(CliConnectionProfile::empty().toTlsProfile(local), TlsTrustProfileException);
    // An empty pin is present but not valid, and TOFU refuses it rather than falling back to
    // system trust.
    EXPECT_THROW(CliConnectionProfile(std::nullopt, std::nullopt, TlsTrustMode::TOFU, "", std::nullopt)
                     .toTlsProfile(pki),
                 TlsTrustProfileException);
}

TEST(CliConfigurationExceptionTest, IsAnExpectedConfigurationFailureWithoutHint) {
    const failure::CliConfigurationException failure("Backend base URL is required.");
    EXPECT_EQ(failure.userMessage(), "Backend base URL is required.");
    EXPECT_EQ(failure.reason(), failure::CliFailureReason::CONFIGURATION);
    EXPECT_TRUE(failure.expected());
    EXPECT_EQ(failure.nextAction(), std::nullopt);
    // Code that catches the general ArgumentError also catches this exception, so it has to stay
    // derived from it.
    EXPECT_NE(dynamic_cast<const util::ArgumentError*>(&failure), nullptr);
    // Built from a message alone it has no cause, which is how the store's rule failures differ
    // from its read and save failures.
    EXPECT_EQ(util::causeOf(failure), nullptr);
}

}  // namespace
}  // namespace keldrow::cli::config
