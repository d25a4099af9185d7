/*
 * Checks how a discovered certificate and a fingerprint typed by a person become a stored TOFU
 * profile, and in which order the service refuses bad requests. The fixture builds the discovery
 * result by hand from a generated certificate and takes the matching pin from it, so each test
 * varies the fingerprint or the stored profile. An in-memory store that counts lookups serves the
 * rule tests. The last two tests use the file-backed connection store instead, to show that a
 * replacement keeps the rest of the connection and that the profile check holds while another
 * writer changes the same file.
 */
#include "client/tls/enrollment/TofuEnrollmentService.h"

#include <gtest/gtest.h>

#include "cli/config/CliConnectionStore.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "support/FaultyFileOperations.h"
#include "support/LogCapture.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Text.h"

namespace keldrow::client::tls::enrollment {
namespace {

using namespace std::chrono_literals;
using discovery::TlsDiscoveryException;
using discovery::TlsDiscoveryResult;
using origin::TlsOrigin;
using profile::TlsTrustMode;
using profile::TlsTrustProfile;
using profile::TlsTrustProfileException;

// Counts how often the service looks into the store.
class CountingStore : public persistence::InMemoryTlsTrustProfileStore {
  public:
    // Lookups made by a test itself are counted as well, so an assertion on the count has to come
    // before the test reads through this method.
    std::optional<TlsTrustProfile> findTlsProfile(const TlsOrigin& origin) override {
        ++finds;
        return InMemoryTlsTrustProfileStore::findTlsProfile(origin);
    }
    int finds = 0;
};

// "AB:CD:..." from 64 digits.
std::string colonPairs(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // The separator goes in front of a pair once out holds something, so the first pair gets
        // none: "ABCD" becomes "AB:CD", and 64 digits become 95 characters.
        out += (out.empty() ? "" : ":") + digits.substr(i, 2);
    }
    return out;
}

// Members are initialised in the order they are declared, and later ones are built from earlier
// ones: the certificate needs the origin, the pin needs the certificate, and the service needs the
// discovery and the store. Reordering them would read members before they exist. Each test gets
// its own fixture, so the store starts empty.
class TofuEnrollmentServiceTest : public ::testing::Test {
  protected:
    // Turns the outcome into one string, with the exception type in front of its message, so a
    // single comparison checks both. Work that throws nothing gives "<stored>". Other exception
    // types pass through and fail the test.
    std::string failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (const TlsDiscoveryException& e) {
            return std::string("TlsDiscoveryException: ") + e.what();
        } catch (const TlsTrustProfileException& e) {
            return std::string("TlsTrustProfileException: ") + e.what();
        }
        return "<stored>";
    }

    const TlsOrigin origin = TlsOrigin::normalize("https://tofu.example:8443");
    const TlsDiscoveryResult discovered{origin, testing::makeCertificate("tofu.example")};
    // Computed from the very certificate in the discovery result, so this is the one digest the
    // service should accept for it.
    const std::string pin = certificate::CertificateFingerprint::sha256(discovered.leafCertificate());
    const discovery::CertificateDiscovery discovery{5s};
    CountingStore store;
    TofuEnrollmentService service{discovery, store};
};

TEST_F(TofuEnrollmentServiceTest, AnyWrittenFormOfTheSameDigestIsStoredAsThePin) {
    // The digest as computed, in lower case, in colon-separated pairs, in both at once, and with
    // blanks around it. The stored pin must equal the first form whichever was given.
    const std::vector<std::string> forms = {
        pin, util::toLowerCase(pin), colonPairs(pin), util::toLowerCase(colonPairs(pin)), "  " + pin + "\t",
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        // Each form needs an empty store, because a second enrolment for the same origin would be
        // refused for the profile left by the first.
        CountingStore fresh;
        TofuEnrollmentService enrolling(discovery, fresh);
        const TlsTrustProfile stored = enrolling.enroll(discovered, form);
        EXPECT_EQ(stored, TlsTrustProfile(origin, TlsTrustMode::TOFU, pin, std::nullopt));
        EXPECT_EQ(fresh.findTlsProfile(origin), stored);
    }
}

TEST_F(TofuEnrollmentServiceTest, TheFingerprintIsJudgedBeforeTheStoreIsRead) {
    const std::string malformed =
        "TlsTrustProfileException: TOFU fingerprint must be a complete SHA-256 hexadecimal fingerprint.";
    const std::string missing =
        "TlsTrustProfileException: TOFU trust requires an approved SHA-256 certificate fingerprint.";
    struct Case {
        std::optional<std::string> fingerprint;
        std::string failure;
    };
    // The malformed entries break one rule each: 63 digits, 65 digits, a blank inside that keeps
    // the length at 64 but leaves 63 digits, a colon in place of the first digit, and a character
    // that is not hexadecimal. An absent, empty or blank fingerprint counts as missing instead and
    // gets the other message.
    const std::vector<Case> cases = {
        {pin.substr(1), malformed},
        {pin + "0", malformed},
        {pin.substr(0, 30) + " " + pin.substr(30, 33), malformed},
        {":" + colonPairs(pin).substr(1), malformed},
        {pin.substr(0, 63) + "G", malformed},
        {std::nullopt, missing},
        {"", missing},
        {" \t ", missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint.value_or("<absent>"));
        EXPECT_EQ(failureOf([&] { service.enroll(discovered, c.fingerprint); }), c.failure);
        EXPECT_EQ(failureOf([&] { service.replace(discovered, c.fingerprint); }), c.failure);
    }
    // Sixteen calls, two for each of the eight cases, must have been refused without a single
    // lookup.
    EXPECT_EQ(store.finds, 0);
    EXPECT_TRUE(store.listTlsProfiles().empty());
}

TEST_F(TofuEnrollmentServiceTest, AFingerprintOfAnotherCertificateIsRefusedBeforeAnExistingProfile) {
    // With a profile already stored, enrolment has a second reason to refuse. Getting the mismatch
    // message shows that the fingerprint is compared with the certificate first.
    store.putTlsProfile(TlsTrustProfile::system(origin));
    const std::string other = certificate::CertificateFingerprint::sha256(testing::makeCertificate());
    const std::string mismatch =
        "TlsDiscoveryException: The supplied fingerprint does not match the freshly discovered certificate.";
    EXPECT_EQ(failureOf([&] { service.enroll(discovered, other); }), mismatch);
    EXPECT_EQ(failureOf([&] { service.replace(discovered, other); }), mismatch);
    // A refused replacement must leave the earlier profile as it was.
    EXPECT_EQ(store.findTlsProfile(origin), TlsTrustProfile::system(origin));
}

TEST_F(TofuEnrollmentServiceTest, EnrolOnlyWithoutAProfileReplaceOnlyWithOne) {
    // The pin is right and the store is empty, so the missing profile is the sole reason for this
    // refusal.
    EXPECT_EQ(failureOf([&] { service.replace(discovered, pin); }),
              "TlsDiscoveryException: No existing TLS profile exists for this origin to replace.");
    EXPECT_TRUE(store.listTlsProfiles().empty());

    // One profile of each mode. The TOFU entry carries a well-formed pin that differs from the
    // discovered certificate's, so a replacement that changed nothing would be noticed.
    const std::vector<TlsTrustProfile> stored = {
        TlsTrustProfile::system(origin),
        TlsTrustProfile::tofu(origin, std::string(64, 'A')),
        TlsTrustProfile::trustStore(origin, "/etc/keldrow/ca.pem"),
    };
    for (const auto& existing : stored) {
        SCOPED_TRACE(existing.toString());
        // Overwrites the pin left by the previous round, so each round starts from its own kind of
        // profile.
        store.putTlsProfile(existing);
        EXPECT_EQ(
            failureOf([&] { service.enroll(discovered, pin); }),
            "TlsDiscoveryException: A TLS profile already exists for this origin; use explicit replacement.");
        EXPECT_EQ(store.findTlsProfile(origin), existing);
        // Whatever was stored, the replacement is a pin and nothing else.
        EXPECT_EQ(service.replace(discovered, pin), TlsTrustProfile::tofu(origin, pin));
        EXPECT_EQ(store.findTlsProfile(origin), TlsTrustProfile::tofu(origin, pin));
    }
}

TEST_F(TofuEnrollmentServiceTest, EachStoredProfileWritesOneLogLine) {
    const keldrow::testing::LogCapture log("keldrow.client.tls.enrollment.TofuEnrollmentService");
    service.enroll(discovered, pin);
    service.replace(discovered, pin);
    const std::string text = log.text();
    const std::string line = "info TLS TOFU profile approved: operationId=";
    const auto first = text.find(line);
    // Asserted rather than expected, because the position is used to cut the text below and npos
    // would make that meaningless.
    ASSERT_NE(first, std::string::npos) << text;
    const auto second = text.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    // The identifier differs from run to run, so it is cut out of the captured text and put back
    // into the expected text. The comparison below also confirms its length, since " origin=" has
    // to follow directly after the 36 characters.
    const std::string firstId = text.substr(first + line.size(), 36);
    const std::string secondId = text.substr(second + line.size(), 36);
    EXPECT_NE(firstId, secondId);
    // Comparing the whole text proves that there are two lines and no more, and that the
    // fingerprint is not logged.
    EXPECT_EQ(text, line + firstId + " origin=https://tofu.example:8443 operation=enrollment mode=TOFU\n" +
                        line + secondId +
                        " origin=https://tofu.example:8443 operation=replacement mode=TOFU\n");
}

TEST(TofuEnrollmentServiceStoreTest, AReplacementKeepsTheTeamAndEnvironmentOfTheConnection) {
    const testing::TempDirectory directory;
    cli::config::CliConnectionStore store(directory / "config.json");
    const auto origin = TlsOrigin::normalize("https://tofu.example");
    // Saves a team and an environment for the origin without any explicit TLS profile.
    store.putScope(origin, "payments", "staging", cli::config::CliConnectionStore::Activation::ALWAYS);
    const TlsDiscoveryResult discovered(origin, testing::makeCertificate());
    const std::string pin = certificate::CertificateFingerprint::sha256(discovered.leafCertificate());
    const discovery::CertificateDiscovery discovery(5s);
    TofuEnrollmentService service(discovery, store);

    // A connection saved with just its scope already counts as having a profile, so enrolment is
    // refused and replacement is the way to pin it.
    EXPECT_THROW(service.enroll(discovered, pin), TlsDiscoveryException);
    service.replace(discovered, pin);
    const auto connection = store.find(origin);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->teamCode(), "payments");
    EXPECT_EQ(connection->environment(), "staging");
    EXPECT_EQ(connection->tlsTrustMode(), TlsTrustMode::TOFU);
    EXPECT_EQ(connection->pinnedCertificateSha256(), pin);
}

// The existing-profile checks are made on what the store holds as it stores:
// a profile another run stored or removed just before is never overwritten or
// brought back.
TEST(TofuEnrollmentServiceStoreTest, TheProfileCheckSeesWhatAnotherRunStoredMeanwhile) {
    const testing::TempDirectory directory;
    const auto file = directory / "config.json";
    const auto origin = TlsOrigin::normalize("https://tofu.example");
    const TlsDiscoveryResult discovered(origin, testing::makeCertificate());
    const std::string pin = certificate::CertificateFingerprint::sha256(discovered.leafCertificate());
    const discovery::CertificateDiscovery discovery(5s);
    const TlsTrustProfile trustStore(origin, TlsTrustMode::TRUST_STORE, std::nullopt, directory / "ca.pem");
    // One race: before is stored up front, meanwhile is what the other run does during the
    // service's write, and after is the mode that must remain, with nullopt for no profile at all.
    struct Case {
        const char* name;
        bool enroll;
        std::optional<TlsTrustProfile> before;
        std::function<void(cli::config::CliConnectionStore&)> meanwhile;
        std::string refusal;
        std::optional<TlsTrustMode> after;
    };
    const std::vector<Case> cases = {
        {"tofu while a trust store is stored", true, std::nullopt,
         [&](auto& other) { other.putTlsProfile(trustStore); },
         "A TLS profile already exists for this origin; use explicit replacement.", TlsTrustMode::TRUST_STORE},
        {"replace while the profile is forgotten", false, trustStore,
         [&](auto& other) { other.removeTlsProfile(origin); },
         "No existing TLS profile exists for this origin to replace.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path, so what the previous case left behind has to go first.
        std::filesystem::remove(file);
        cli::config::CliConnectionStore plain(file);
        if (c.before) {
            plain.putTlsProfile(*c.before);
        }
        // Two stores work on the same file. The service writes through racing, whose file steps
        // can be intercepted, while plain plays the other run and does not go through the hook.
        keldrow::testing::FaultyFileOperations files;
        cli::config::CliConnectionStore racing(file, files);
        bool ran = false;
        // The first directory-creation step marks the moment when the service's write has begun.
        // The other run's change is slipped in there, once, so a decision based on an earlier read
        // would be out of date.
        files.beforeStep = [&](keldrow::testing::FileStep step, const std::filesystem::path&) {
            if (step == keldrow::testing::FileStep::CREATE_DIRECTORIES && !ran) {
                ran = true;
                c.meanwhile(plain);
            }
        };
        TofuEnrollmentService service(discovery, racing);
        try {
            c.enroll ? service.enroll(discovered, pin) : service.replace(discovered, pin);
            ADD_FAILURE() << "stored";
        } catch (const TlsDiscoveryException& refused) {
            EXPECT_EQ(refused.what(), c.refusal);
        }
        // Without this check a case could pass with no race at all, for example if the store no
        // longer took the step that the hook waits for.
        ASSERT_TRUE(ran);
        const auto stored = plain.findTlsProfile(origin);
        // Read through plain, the file must show what the other run left: the trust store in the
        // first case, nothing in the second.
        EXPECT_EQ(stored ? std::optional(stored->mode()) : std::nullopt, c.after);
    }
}

}  // namespace
}  // namespace keldrow::client::tls::enrollment
