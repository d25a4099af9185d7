/*
 * Covers the rules that tie a trust mode to its data: SYSTEM takes neither pin nor path, TOFU
 * needs a pin, and TRUST_STORE needs a path. Pins and paths are normalised as a profile is built,
 * so comparisons and printed text work on the normalised values. The refusal table fixes the order
 * in which the rules apply. A last test checks what the in-memory store reports when profiles are
 * removed.
 */
#include "client/tls/profile/TlsTrustProfile.h"

#include <gtest/gtest.h>

#include "client/tls/persistence/TlsTrustProfileStore.h"

namespace keldrow::client::tls::profile {
namespace {

using origin::TlsOrigin;

// Built during static initialisation, so an exception from normalize here would end the program
// before any test ran.
const TlsOrigin https = TlsOrigin::normalize("https://pki.example");

// Repeats a pair with the separator between repetitions: two of "ab" with ":" give "ab:ab". 32
// pairs make the 64 digits of a full SHA-256.
std::string pairs(int count, const std::string& pair, const std::string& separator) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += (i ? separator : "") + pair;
    }
    return out;
}

TEST(TlsTrustProfileTest, NormalisesPinsAndPaths) {
    const std::string upper = pairs(32, "AB", "");
    EXPECT_EQ(TlsTrustProfile::tofu(https, pairs(32, "ab", ":")).pinnedCertificateSha256(), upper);
    EXPECT_EQ(TlsTrustProfile::tofu(https, "  " + pairs(32, "ab", "") + "\t").pinnedCertificateSha256(),
              upper);

    // A relative path is resolved against the working directory and its dots are removed, so
    // "certs/.." disappears. The stored path therefore keeps its meaning if the directory changes
    // later.
    const auto relative = TlsTrustProfile::trustStore(https, "certs/../store/./ca.pem");
    EXPECT_EQ(relative.trustStorePath(), std::filesystem::current_path() / "store" / "ca.pem");
    // The trailing slash is dropped along with the dots.
    EXPECT_EQ(TlsTrustProfile::trustStore(https, "/a/b/../c/").trustStorePath(),
              std::filesystem::path("/a/c"));
}

TEST(TlsTrustProfileTest, RefusesInTheRuleOrder) {
    const std::string fingerprint = "TOFU fingerprint must be a complete SHA-256 hexadecimal fingerprint.";
    const std::string blankPath = "Explicit trust-store mode requires a non-blank PEM path.";
    const std::string good = pairs(32, "AB", "");
    struct Case {
        std::string name;
        std::string origin;
        TlsTrustMode mode;
        std::optional<std::string> pin;
        std::optional<std::string> path;
        std::string message;
    };
    // Some rows break two rules to show which comes first. A bad pin under SYSTEM is reported for
    // its form, not for being there, and a blank path under TOFU is reported as blank. A blank pin
    // counts as none. The mixed form has all 64 digits, 32 in colon pairs and 32 plain, and is
    // still refused.
    const std::vector<Case> cases = {
        {"http loopback",
         "http://localhost",
         TlsTrustMode::SYSTEM,
         {},
         {},
         "TLS trust profiles require an HTTPS origin."},
        {"63 digits", "https://a.example", TlsTrustMode::TOFU, std::string(63, 'a'), {}, fingerprint},
        {"65 digits", "https://a.example", TlsTrustMode::TOFU, std::string(65, 'a'), {}, fingerprint},
        {"31 pairs", "https://a.example", TlsTrustMode::TOFU, pairs(31, "ab", ":"), {}, fingerprint},
        {"33 pairs", "https://a.example", TlsTrustMode::TOFU, pairs(33, "ab", ":"), {}, fingerprint},
        {"spaced pairs", "https://a.example", TlsTrustMode::TOFU, pairs(32, "ab", " "), {}, fingerprint},
        {"mixed form",
         "https://a.example",
         TlsTrustMode::TOFU,
         pairs(16, "ab", ":") + pairs(16, "ab", ""),
         {},
         fingerprint},
        {"bad pin in SYSTEM", "https://a.example", TlsTrustMode::SYSTEM, "xyz", {}, fingerprint},
        {"blank path in TOFU", "https://a.example", TlsTrustMode::TOFU, good, " ", blankPath},
        {"blank pin in TOFU",
         "https://a.example",
         TlsTrustMode::TOFU,
         "  ",
         {},
         "TOFU trust requires an approved SHA-256 certificate fingerprint."},
        {"SYSTEM with pin",
         "https://a.example",
         TlsTrustMode::SYSTEM,
         good,
         {},
         "SYSTEM trust cannot include a pinned certificate or trust-store path."},
        {"SYSTEM with path",
         "https://a.example",
         TlsTrustMode::SYSTEM,
         {},
         "/x.pem",
         "SYSTEM trust cannot include a pinned certificate or trust-store path."},
        {"TOFU with path", "https://a.example", TlsTrustMode::TOFU, good, "/x.pem",
         "TOFU trust cannot include an explicit trust-store path."},
        {"TRUST_STORE without path",
         "https://a.example",
         TlsTrustMode::TRUST_STORE,
         {},
         {},
         "Explicit trust-store mode requires a PEM trust-store path."},
        {"TRUST_STORE with pin", "https://a.example", TlsTrustMode::TRUST_STORE, good, "/x.pem",
         "Explicit trust-store mode cannot include a TOFU certificate fingerprint."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The view points into the case's own string, which outlives the call. Absent stays
            // distinct from blank, since the two can lead to different messages.
            const std::optional<std::string_view> pin =
                c.pin ? std::optional<std::string_view>(*c.pin) : std::nullopt;
            const std::optional<std::filesystem::path> path =
                c.path ? std::optional<std::filesystem::path>(*c.path) : std::nullopt;
            // The profile is discarded, because what matters is whether building it throws. The
            // loopback origin of the first row is valid in itself, so its refusal comes from the
            // profile.
            TlsTrustProfile(TlsOrigin::normalize(c.origin), c.mode, pin, path);
            ADD_FAILURE() << "accepted";
        } catch (const TlsTrustProfileException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(TlsTrustProfileTest, TextAndEquality) {
    const auto profile = TlsTrustProfile::tofu(https, pairs(32, "ab", ""));
    // The text shows the origin with its port, the pin in upper case and an absent path as null.
    EXPECT_EQ(profile.toString(),
              "TlsTrustProfile[origin=https://pki.example:443, mode=TOFU, "
              "pinnedCertificateSha256=" +
                  pairs(32, "AB", "") + ", trustStorePath=null]");
    // The pins were written differently but normalise to the same digits, so the profiles are
    // equal.
    EXPECT_EQ(profile, TlsTrustProfile::tofu(https, pairs(32, "ab", ":")));
    EXPECT_NE(profile, TlsTrustProfile::system(https));
}

TEST(InMemoryTlsTrustProfileStoreTest, RemoveReportsOnlyPinsAndStores) {
    persistence::InMemoryTlsTrustProfileStore store;
    const TlsOrigin other = TlsOrigin::normalize("https://other.example");
    store.putTlsProfile(TlsTrustProfile::system(https));
    store.putTlsProfile(TlsTrustProfile::trustStore(other, "/ca.pem"));
    EXPECT_EQ(store.listTlsProfiles().size(), 2u);
    EXPECT_EQ(store.findTlsProfile(other)->mode(), TlsTrustMode::TRUST_STORE);
    // Removing a SYSTEM profile reports false, as if there had been nothing to forget.
    EXPECT_FALSE(store.removeTlsProfile(https));
    EXPECT_TRUE(store.removeTlsProfile(other));
    // A second removal finds nothing and reports false instead of failing.
    EXPECT_FALSE(store.removeTlsProfile(other));
    EXPECT_FALSE(store.findTlsProfile(other));
}

}  // namespace
}  // namespace keldrow::client::tls::profile
