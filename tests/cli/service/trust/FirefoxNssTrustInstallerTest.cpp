/*
 * Drives the Firefox trust installer at three levels. One fixture makes real NSS databases in a
 * temporary directory, lets the installer work on them, and checks the result by calling certutil
 * directly, mostly by comparing the listing before and after. A second fixture puts a shell script
 * named certutil on PATH, which logs its arguments and prints prepared files, so that the exact
 * sequence of runs can be checked. The last tests feed text straight to the two parsers, for a
 * listing line and for a printed certificate. Most expectations compare the full failure text,
 * with "<no failure>" standing for a call that did not throw.
 */
#include "cli/service/trust/FirefoxNssTrustInstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "support/Command.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Runs = std::vector<std::vector<std::string>>;

using support::trust::failureOf;

// An absolute path, so that the setup and the direct checks do not go through PATH. A test can
// then put a recording wrapper in front for the installer, and the runs made by the helpers here
// do not appear in its log.
const char* nssCertutil = "/usr/bin/certutil";

// Nicknames around certutil's 60 columns of padding (in bytes: the non-ASCII
// one is 59 letters long), with runs of spaces, and ending or starting in one.
const std::string nickname59 = "Corporate Infrastructure Root Certification Authority 2024A";
// Exactly 60 bytes, so the padding adds nothing and a single space separates it from the trust
// attributes. The one above is a byte shorter and gets one space of padding.
const std::string nickname60 = "Corporate Infrastructure Root Certification Authority 2024 G";
const std::string nickname61 = nickname60 + "X";
// 64 bytes with a space inside the part beyond column 60, so cutting the line at a fixed column or
// at the first space after it would lose the "Z".
const std::string nickname64 = nickname61 + "Y Z";
const std::string spacedNickname = "Team  Root";
const std::string trailingNickname = "Trailing Root ";
// 61 bytes, the last of them a space. As it is already past the padding, the two spaces before its
// trust attributes are its own and certutil's separator.
const std::string longTrailingNickname = "Corporate Infrastructure Root Certification Authority 2024 H ";
const std::string leadingNickname = " Leading Root";
// 59 characters but 70 bytes in UTF-8, since the umlaut and the ten Greek letters take two bytes
// each. Padding counted in characters would add a space here; counted in bytes it adds none.
const std::string nonAsciiNickname =
    "Zertifizierungsstelle \u00d6ffentliche Verwaltung \u0395\u03bb\u03bb\u03ac\u03b4\u03b1 "
    "\u03a1\u03af\u03b6\u03b1 20";

// A line as certutil writes it: the nickname padded to 60 bytes, a space, and
// the trust attributes padded to 5.
std::string certutilLine(const std::string& nickname, const std::string& trust) {
    // The maximum keeps a long nickname whole, because resize alone would cut it at 60 bytes. For
    // "Team  Root" (10 bytes) the field gains 50 spaces, and the separator makes 51 before the
    // attributes.
    std::string field = nickname;
    field.resize(std::max<std::size_t>(field.size(), 60), ' ');
    std::string attributes = trust;
    // "C,," becomes "C,," with two spaces after it, so a reader of the line has to pass over
    // trailing spaces before it finds the attributes. "CT,C,C" has six characters and stays as it
    // is.
    attributes.resize(std::max<std::size_t>(attributes.size(), 5), ' ');
    return field + " " + attributes;
}

// A Firefox profile with a real NSS database made by certutil in a temporary
// directory; this machine's own profiles are never touched.
std::filesystem::path makeProfile(const support::TempDirectory& dir, const std::string& scheme,
                                  const std::string& name) {
    const std::filesystem::path profile = dir / name;
    // certutil -N creates the database files inside a directory that must already be there.
    std::filesystem::create_directories(profile);
    // The scheme chooses the kind of database: "sql:" gives cert9.db and "dbm:" the older
    // cert8.db. The empty password lets the later runs work on the profile without a prompt.
    const auto result =
        support::runCommand({nssCertutil, "-N", "-d", scheme + ":" + profile.string(), "--empty-password"});
    if (result.exitCode != 0) {
        // Thrown rather than asserted, because a fatal gtest assertion returns without a value and
        // so needs a void function. The exception ends the calling test as failed.
        throw std::runtime_error("certutil -N failed: " + result.err);
    }
    return profile;
}

// Runs the installer against the real certutil. The members are built in the order they are
// declared: the certificate file is written into the directory, and the installer is given the
// runner and the locator, so those must come first.
struct FirefoxInstallerTest : ::testing::Test {
    void SetUp() override {
        if (!std::filesystem::exists(nssCertutil)) {
            GTEST_SKIP() << "NSS certutil (libnss3-tools) is not installed";
        }
    }
    support::TempDirectory dir;
    support::trust::PathPrefix path{"/usr/bin"};
    ExternalProcessRunner runner{20s};
    ExecutableLocator locator;
    // The system name is passed in as a function, so the results do not depend on the machine the
    // tests run on. It selects the installation guidance when certutil is missing.
    FirefoxNssTrustInstaller installer{runner, locator, [] { return "Linux"; }};
    TrustCertificate ca =
        support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa("Team Root", true));
};

// Takes one CA through its whole life in a profile of either database kind. Each step relies on
// the one before: absent at first, present after the install, listed once, and absent again after
// the removal.
TEST_F(FirefoxInstallerTest, InstallsVerifiesListsAndRemovesInSqlAndDbmProfiles) {
    for (const std::string scheme : {"sql", "dbm"}) {
        SCOPED_TRACE(scheme);
        const std::filesystem::path profile = makeProfile(dir, scheme, scheme + "-profile");
        const std::string spec = scheme + ":" + profile.string();

        EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
        installer.install(ca, profile);
        EXPECT_TRUE(installer.containsMatchingCertificate(ca, profile));

        // NSS itself shows the nickname with the trust of a CA for TLS servers.
        const auto listing = support::runCommand({nssCertutil, "-L", "-d", spec});
        bool found = false;
        for (const std::string& line : util::splitLines(listing.out)) {
            // An rfind that may match at position 0 alone is a test for a prefix. What follows the
            // nickname is padding, the attributes and more padding, so trimming leaves "C,,":
            // trusted to issue server certificates, with nothing set for e-mail or code signing.
            if (line.rfind(ca.nickname(), 0) == 0) {
                found = true;
                EXPECT_EQ(util::trim(line.substr(ca.nickname().size())), "C,,") << line;
            }
        }
        EXPECT_TRUE(found) << listing.out;

        const auto entries = installer.listCertificates(profile);
        ASSERT_EQ(entries.size(), 1u);
        // An alias is the nickname, a hyphen and the position among the certificates that the
        // nickname yields, counted from 0. One certificate under the nickname therefore ends in
        // "-0".
        EXPECT_EQ(entries[0].alias(), ca.nickname() + "-0");
        EXPECT_EQ(entries[0].store(), profile.string());
        EXPECT_EQ(entries[0].target(), "firefox");
        EXPECT_EQ(entries[0].fingerprintSha256(), ca.fingerprintSha256());
        EXPECT_TRUE(entries[0].keldrowCertificate());

        installer.uninstall(ca, profile);
        EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
        EXPECT_TRUE(installer.listCertificates(profile).empty());
        // Removed already (by another run, say): nothing left to do.
        EXPECT_EQ(failureOf([&] { installer.uninstall(ca, profile); }), "<no failure>");
    }
}

// A CA of the given name with a serial of its own, as every real root has.
cert::x509::Certificate rootNamed(std::string_view commonName, long serial) {
    const cert::x509::AsymmetricKey key = support::p256Key();
    const util::X509Ptr builder = support::certificateBuilder(key, commonName);
    // "critical,CA:TRUE" marks the certificate as a CA. Without the extension it would be an
    // ordinary certificate and not a root like those the installer handles.
    const util::X509ExtensionPtr extension(
        X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
    // X509_add_ext appends a copy, so the smart pointer still owns and frees the extension. The
    // serial is changed in place through the builder's own pointer. Both must happen before the
    // signature, which covers them. Distinct serials matter because NSS refuses two different
    // certificates with the same issuer and serial.
    if (!extension || X509_add_ext(builder.get(), extension.get(), -1) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(builder.get()), serial) != 1) {
        throw std::runtime_error("test root failed");
    }
    return support::sign(builder.get(), key);
}

// Adds a certificate under a nickname as another program would.
void nssAdd(const support::TempDirectory& dir, const std::string& spec, const std::string& nickname,
            const cert::x509::Certificate& certificate, const std::string& trust) {
    // The fingerprint in the file name gives different certificates different files, so several
    // can be added from one directory without overwriting each other.
    const std::filesystem::path file =
        dir / ("add-" + cert::x509::CertificateCodec::fingerprintSha256(certificate) + ".pem");
    support::writeFile(file, support::trust::pemOf(certificate));
    const auto added = support::runCommand(
        {nssCertutil, "-A", "-d", spec, "-n", nickname, "-t", trust, "-i", file.string()});
    // A fatal assertion returns from this function alone. The test is marked as failed, but its
    // body goes on with the next statement.
    ASSERT_EQ(added.exitCode, 0) << nickname << ": " << added.err;
}

// The raw text is the basis of the before-and-after comparisons. A changed nickname, trust
// attribute or order of lines makes two listings differ.
std::string nssListing(const std::string& spec) {
    return support::runCommand({nssCertutil, "-L", "-d", spec}).out;
}

// The listing with the lines of the given nicknames left out.
std::string listingWithout(const std::string& spec, const std::vector<std::string>& nicknames) {
    std::string kept;
    for (const std::string& line : util::splitLines(nssListing(spec))) {
        // The space after the nickname keeps a longer name that merely begins with the same
        // letters: leaving out "Team Root" does not drop "Team Rootling". Each kept line gets its
        // newline back, so that the result can be compared with the unfiltered listing.
        if (std::none_of(nicknames.begin(), nicknames.end(),
                         [&](const std::string& nickname) { return line.starts_with(nickname + " "); })) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Every nickname certutil lists is read back as NSS knows it, however its
// length and spaces sit in the padding; a nickname of two certificates (NSS
// gives certificates of one subject one nickname) yields each of them once.
TEST_F(FirefoxInstallerTest, ListsEveryNicknameAsNssKnowsIt) {
    const std::filesystem::path profile = makeProfile(dir, "sql", "profile");
    const std::string spec = "sql:" + profile.string();
    const auto add = [&](const std::string& nickname, const cert::x509::Certificate& certificate,
                         const std::string& trust) { nssAdd(dir, spec, nickname, certificate, trust); };
    // A multiset counts repeats, so a certificate listed twice fails the comparison just as a
    // missing one does. It also makes the order of the listing irrelevant.
    std::multiset<std::pair<std::string, std::string>> expected;  // alias prefix, fingerprint
    const std::string trusts[] = {"CT,C,C", ",,", "c,C,"};
    int index = 0;
    for (const std::string& nickname :
         {nickname59, nickname60, nickname61, nickname64, spacedNickname, trailingNickname,
          longTrailingNickname, leadingNickname, nonAsciiNickname}) {
        // Every certificate here has a subject of its own, "Other 0" to "Other 8". With a shared
        // subject, a query for one nickname could return the others' certificates too, and the
        // expected suffix "-0" would no longer hold.
        const auto other = support::trust::makeCa("Other " + std::to_string(index));
        // The three trust settings take turns: the first nickname gets "CT,C,C", the second ",,",
        // the third "c,C," and the fourth "CT,C,C" again. Entries without trust for websites must
        // be listed like the rest.
        add(nickname, other, trusts[index++ % 3]);
        expected.emplace(nickname, cert::x509::CertificateCodec::fingerprintSha256(other));
    }
    // The two certificates share subject and nickname and differ in their serials, set before
    // signing. The expected set then holds "Twin CA" twice, with two fingerprints.
    for (const long serial : {1, 2}) {
        const cert::x509::AsymmetricKey key = support::p256Key();
        const util::X509Ptr builder = support::certificateBuilder(key, "Twin");
        ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(builder.get()), serial), 1);
        const cert::x509::Certificate twin = support::sign(builder.get(), key);
        add("Twin CA", twin, "C,,");
        expected.emplace("Twin CA", cert::x509::CertificateCodec::fingerprintSha256(twin));
    }

    std::multiset<std::pair<std::string, std::string>> listed;
    for (const TrustStoreEntry& entry : installer.listCertificates(profile)) {
        const std::string alias = entry.alias();
        // The last hyphen is the one before the position, so a nickname with hyphens of its own is
        // still split correctly: "Twin CA-1" gives "Twin CA" and "-1". Which twin gets which
        // position is left open; the fingerprints show that both were read.
        const std::string suffix = alias.substr(alias.rfind('-'));
        listed.emplace(alias.substr(0, alias.size() - suffix.size()), entry.fingerprintSha256());
        EXPECT_TRUE(suffix == "-0" || (alias.starts_with("Twin CA-") && suffix == "-1")) << alias;
    }
    EXPECT_EQ(listed, expected);
}

// Another program's certificate under keldrow's nickname is neither a match
// nor keldrow's to replace or delete: certutil -D would delete it.
TEST_F(FirefoxInstallerTest, ANicknameHoldingAnotherCertificateIsNotAMatchAndIsLeftAlone) {
    const std::filesystem::path profile = makeProfile(dir, "sql", "profile");
    const std::string spec = "sql:" + profile.string();
    const auto other = support::trust::makeCa("Impostor");
    nssAdd(dir, spec, ca.nickname(), other, "C,,");
    const std::string before = nssListing(spec);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
    // The refusal names the subject and fingerprint actually found, so the user can recognise the
    // entry. Install and uninstall share this beginning and differ in how they end.
    const std::string holds = "The nickname \"" + ca.nickname() + "\" in the Firefox profile holds CN=Impostor (SHA-256 " +
                              cert::x509::CertificateCodec::fingerprintSha256(other) + "), which keldrow did not add, ";
    EXPECT_EQ(failureOf([&] { installer.install(ca, profile); }), holds + "so nothing was changed.");
    EXPECT_EQ(failureOf([&] { installer.uninstall(ca, profile); }), holds + "so it was left in place.");
    EXPECT_EQ(nssListing(spec), before);
}

// NSS keeps one nickname per certificate: adding the CA again under ours would
// keep the other nickname and replace its trust. So an entry we did not add is
// reported or refused, and stays exactly as it was.
TEST_F(FirefoxInstallerTest, ACaHeldUnderAnotherNicknameKeepsItsNicknameAndTrust) {
    // An expectation for one trust setting. Presence means trusted for websites and not merely
    // stored, so the remark has to say where the certificate is in both cases.
    struct Case {
        std::string trust;
        bool present;
        std::string remark, installFailure, uninstallFailure;
    };
    const std::string held = "It is held under the nickname \"My Corp CA\"";
    // With "CT,C,C" the CA already works for websites: install succeeds without adding anything,
    // and uninstall refuses. With "c,C," the lower-case letter means a valid but not trusted CA,
    // so it counts as absent and install refuses, as making it work would mean changing a foreign
    // entry.
    const Case cases[] = {
        {"CT,C,C", true, held + ", which keldrow did not add; manage it in Firefox's certificate settings.",
         "<no failure>",
         "The CA is in the Firefox profile under the nickname \"My Corp CA\", which keldrow did not add, so "
         "it was left in place."},
        {"c,C,", false,
         held + " without trust for websites, which keldrow did not add; change or delete it in Firefox's "
                "certificate settings.",
         "The CA is already in the Firefox profile under the nickname \"My Corp CA\" without trust for "
         "websites, and keldrow does not change entries it did not add.",
         "<not called>"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trust);
        // A new profile for each case, because the same CA is added to it under the same nickname
        // with another trust.
        const std::filesystem::path profile = makeProfile(dir, "sql", "profile-" + std::to_string(index++));
        const std::string spec = "sql:" + profile.string();
        const auto added = support::runCommand({nssCertutil, "-A", "-d", spec, "-n", "My Corp CA", "-t",
                                                c.trust, "-i", ca.sourcePath().string()});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        const auto listing = [&] { return support::runCommand({nssCertutil, "-L", "-d", spec}).out; };
        const std::string before = listing();

        const TrustStorePresence presence = installer.containsMatchingCertificate(ca, profile);
        EXPECT_EQ(presence.present, c.present);
        EXPECT_EQ(presence.remark, c.remark);
        EXPECT_EQ(failureOf([&] { installer.install(ca, profile); }), c.installFailure);
        if (c.uninstallFailure != "<not called>") {
            EXPECT_EQ(failureOf([&] { installer.uninstall(ca, profile); }), c.uninstallFailure);
        }
        EXPECT_EQ(listing(), before);
        // The CA must not have been added a second time under keldrow's own nickname, not even in
        // the case where install reported no failure.
        EXPECT_EQ(listing().find(ca.nickname()), std::string::npos);
    }
}

// Two roots of one subject (a root made again under its name) and another
// program's root of that subject: each of ours is installed, verified and
// removed on its own, and the other stays as it is.
TEST_F(FirefoxInstallerTest, RootsOfOneSubjectAreEachInstalledVerifiedAndRemoved) {
    const std::filesystem::path profile = makeProfile(dir, "sql", "profile");
    const std::string spec = "sql:" + profile.string();
    nssAdd(dir, spec, "Team Root from elsewhere", rootNamed("Team Root", 2), "CT,C,C");
    const std::string before = nssListing(spec);
    // Written to a file of its own name, beside the fixture's CA. The serials 2 and 3 tell the
    // foreign root and this one apart, although all three have one subject.
    const TrustCertificate again =
        support::trust::writeTrustCertificate(dir.path(), rootNamed("Team Root", 3), "again.pem");
    // The rest of the test depends on this: the nickname must come from more than the subject. If
    // both roots had the same one, installing the second would meet the first under its nickname.
    ASSERT_NE(again.nickname(), ca.nickname());

    // as_const gives both pointers the type const TrustCertificate*. The braced list needs a
    // single element type, and a plain &ca would be a pointer to non-const and would not compile
    // beside &again.
    for (const TrustCertificate* root : {&std::as_const(ca), &again}) {
        EXPECT_FALSE(installer.containsMatchingCertificate(*root, profile));
        installer.install(*root, profile);
        EXPECT_TRUE(installer.containsMatchingCertificate(*root, profile));
    }
    // With keldrow's two lines taken out, the listing must equal the first one exactly, which
    // shows that the foreign root kept its nickname and its trust while two roots of its subject
    // were added.
    EXPECT_EQ(listingWithout(spec, {ca.nickname(), again.nickname()}), before);
    // One root is removed while the other is still there, to show that a removal picks out its own
    // certificate among several of the subject. After the second removal the listing is back to
    // where it began.
    installer.uninstall(ca, profile);
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, profile));
    EXPECT_TRUE(installer.containsMatchingCertificate(again, profile));
    installer.uninstall(again, profile);
    EXPECT_FALSE(installer.containsMatchingCertificate(again, profile));
    EXPECT_EQ(nssListing(spec), before);
}

// The CA under another program's nickname beside keldrow's other root of its
// subject: a query of either nickname returns both, and the nickname keldrow
// gave the other root is not taken for where the CA is held.
TEST_F(FirefoxInstallerTest, TheNicknameOfAnotherRootOfTheSubjectIsNotWhereTheCaIsHeld) {
    const std::filesystem::path profile = makeProfile(dir, "sql", "profile");
    const std::string spec = "sql:" + profile.string();
    const TrustCertificate other =
        support::trust::writeTrustCertificate(dir.path(), rootNamed("Team Root", 2), "other.pem");
    // This root goes in through the installer and so gets keldrow's nickname, while the CA itself
    // is added directly under a foreign one. The remark below must name the second, even though a
    // query for the first returns the CA as well.
    installer.install(other, profile);
    nssAdd(dir, spec, "Team Root from elsewhere", ca.certificate(), "CT,C,C");
    const TrustStorePresence presence = installer.containsMatchingCertificate(ca, profile);
    EXPECT_TRUE(presence.present);
    EXPECT_EQ(
        presence.remark,
        "It is held under the nickname \"Team Root from elsewhere\", which keldrow did not add; manage it "
        "in Firefox's certificate settings.");
}

// A "dbm:" database files every certificate of a subject under one nickname,
// where certutil cannot tell them apart: nothing is changed, and the failure
// names the nickname and what it holds.
TEST_F(FirefoxInstallerTest, ALegacyDatabaseRefusesWhatCertutilCouldNotSingleOut) {
    const std::filesystem::path profile = makeProfile(dir, "dbm", "profile");
    const std::string spec = "dbm:" + profile.string();
    const auto other = rootNamed("Team Root", 2);
    const std::string otherFingerprint = cert::x509::CertificateCodec::fingerprintSha256(other);
    nssAdd(dir, spec, "Team Root from elsewhere", other, "CT,C,C");
    std::string before = nssListing(spec);
    // The message names the existing nickname and fingerprint. Adding the CA here would file it
    // under that nickname, and setting its trust would then affect the foreign entry.
    EXPECT_EQ(
        failureOf([&] { installer.install(ca, profile); }),
        "The Firefox profile keeps every certificate of one subject under one nickname, and \"Team Root "
        "from elsewhere\" holds CN=Team Root (SHA-256 " +
            otherFingerprint +
            ") of this CA's subject; keldrow cannot add the CA beside it without changing that entry, so "
            "nothing was changed.");
    EXPECT_EQ(nssListing(spec), before);

    // Another certificate filed under our nickname: keldrow's CA cannot be
    // deleted alone.
    const std::filesystem::path second = makeProfile(dir, "dbm", "second");
    const std::string secondSpec = "dbm:" + second.string();
    // The order matters: a legacy database keeps the nickname a subject was first given. With
    // keldrow's CA in first, the foreign certificate lands under keldrow's nickname in spite of
    // the one asked for.
    installer.install(ca, second);
    nssAdd(dir, secondSpec, "Team Root from elsewhere", other, "CT,C,C");
    // NSS filed it under our nickname, which the listing now shows twice.
    const std::string listed = nssListing(secondSpec);
    // These two assertions check the setup itself. The requested nickname must not appear, and a
    // search starting one character after the first match must find keldrow's nickname again.
    // Otherwise the removal below would not meet two certificates under one name.
    ASSERT_EQ(listed.find("Team Root from elsewhere"), std::string::npos) << listed;
    ASSERT_NE(listed.find(ca.nickname(), listed.find(ca.nickname()) + 1), std::string::npos) << listed;
    before = nssListing(secondSpec);
    // The message lists both certificates in an order this test does not fix, so it is checked in
    // parts: how it begins, both fingerprints, and how it ends.
    const std::string failure = failureOf([&] { installer.uninstall(ca, second); });
    EXPECT_TRUE(failure.starts_with("The nickname \"" + ca.nickname() +
                                    "\" in the Firefox profile holds 2 certificates ("))
        << failure;
    EXPECT_NE(failure.find(otherFingerprint), std::string::npos) << failure;
    EXPECT_NE(failure.find(ca.fingerprintSha256()), std::string::npos) << failure;
    EXPECT_TRUE(
        failure.ends_with("), and certutil cannot delete keldrow's CA alone, so nothing was changed."))
        << failure;
    EXPECT_EQ(nssListing(secondSpec), before);
}

// Nicknames that differ only in the spaces they end in read alike in the
// listing: each is asked for as NSS knows it, and the one that holds the CA
// is seen by install, verify and remove alike and keeps its trust.
TEST_F(FirefoxInstallerTest, ANicknameEndingInSpacesBesideItsTwinIsSeenAndLeftAlone) {
    struct Case {
        std::string twin, holder, twinTrust, holderTrust;
        bool trusted;
    };
    // In the first and third case the twin is trusted and the holder of the CA is not, so taking
    // the twin's attributes for the holder's would wrongly report the CA as present. The third
    // case also turns the names round: there it is the twin that ends in a space.
    const Case cases[] = {
        {"X", "X  ", "CT,C,C", ",,", false},
        {"Corp Root", "Corp Root ", "CT,C,C", "CT,C,C", true},
        {"Corp Root ", "Corp Root", "CT,C,C", "c,C,", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.holder + "\" beside \"" + c.twin + "\"");
        const std::filesystem::path profile = makeProfile(dir, "sql", "twins-" + std::to_string(index++));
        const std::string spec = "sql:" + profile.string();
        nssAdd(dir, spec, c.twin, support::trust::makeCa("Unrelated " + std::to_string(index)), c.twinTrust);
        nssAdd(dir, spec, c.holder, ca.certificate(), c.holderTrust);
        const std::string before = nssListing(spec);
        // The quotes make the trailing spaces visible and part of the comparison, so a message
        // with the trimmed nickname does not match.
        const std::string held = "\"" + c.holder + "\"";

        const TrustStorePresence presence = installer.containsMatchingCertificate(ca, profile);
        EXPECT_EQ(presence.present, c.trusted);
        EXPECT_NE(presence.remark.find("It is held under the nickname " + held), std::string::npos)
            << presence.remark;
        const std::string installed = failureOf([&] { installer.install(ca, profile); });
        EXPECT_EQ(installed, c.trusted
                                 ? "<no failure>"
                                 : "The CA is already in the Firefox profile under the nickname " + held +
                                       " without trust for websites, and keldrow does not change "
                                       "entries it did not add.");
        EXPECT_EQ(nssListing(spec), before);
        // Removal is tried for the trusted holder, where it must refuse by naming the exact
        // nickname. The listing is compared once more afterwards.
        if (c.trusted) {
            EXPECT_EQ(failureOf([&] { installer.uninstall(ca, profile); }),
                      "The CA is in the Firefox profile under the nickname " + held +
                          ", which keldrow did not add, so it was left in place.");
        }
        EXPECT_EQ(nssListing(spec), before);
    }
}

// The usual cases take a fixed number of certutil runs however many other
// CAs the profile holds, for every key kind and both database kinds: the CA
// is looked for under its own nickname and by its bytes before every nickname
// is asked.
TEST_F(FirefoxInstallerTest, TheUsualCasesRunCertutilAFixedNumberOfTimes) {
    const std::filesystem::path bin = dir / "bin";
    // Placed on PATH after the fixture's own prefix, so the locator meets the wrapper first. The
    // wrapper records its arguments and then replaces itself with the real certutil, which leaves
    // output and exit status unchanged.
    const support::trust::PathPrefix wrapped{bin};
    support::trust::writeRecordingTool(bin / "certutil", dir / "certutil.log",
                                       std::string("exec ") + nssCertutil + " \"$@\"\n");
    // The log is deleted before the action, so the number returned counts the runs of that action
    // alone.
    const auto runsOf = [&](const std::function<void()>& action) {
        std::filesystem::remove(dir / "certutil.log");
        action();
        return support::trust::recordedRuns(dir / "certutil.log").size();
    };
    const auto root = [&](const std::string& name, const cert::x509::AsymmetricKey& key) {
        return support::trust::writeTrustCertificate(
            dir.path(), support::trust::makeCertificateWith(name, "critical,CA:TRUE", false, key), name + ".pem");
    };
    const TrustCertificate roots[] = {ca, root("P-384 Root", support::generateKey("EC", "P-384")),
                                      root("RSA Root", support::generateKey("RSA", "2048")),
                                      root("RSA-PSS Root", support::generateKey("RSA-PSS", "2048"))};
    for (const std::string scheme : {"sql", "dbm"}) {
        const std::filesystem::path profile = makeProfile(dir, scheme, scheme + "-profile");
        const std::string spec = scheme + ":" + profile.string();
        // Twelve other nicknames are enough to make a scan show: asking for each of them would
        // take at least twelve runs, far above the limits of two and four below.
        for (int i = 0; i < 12; ++i) {
            nssAdd(dir, spec, "Other CA " + std::to_string(i),
                   support::trust::makeCa("Other " + std::to_string(i)), "CT,C,C");
        }
        // The removal at the end leaves the profile with the twelve other CAs again, so the next
        // root starts from the same state and the same counts apply to it.
        for (const TrustCertificate& root : roots) {
            SCOPED_TRACE(scheme + " " + root.subject());
            // A look-up takes two runs whether or not the CA is there: one by its nickname and one
            // by a file with its bytes. Looking for an absent CA must not fall back to asking
            // every nickname.
            EXPECT_EQ(runsOf([&] { EXPECT_FALSE(installer.containsMatchingCertificate(root, profile)); }), 2u);
            EXPECT_EQ(runsOf([&] { installer.install(root, profile); }), 4u);
            EXPECT_EQ(runsOf([&] { EXPECT_TRUE(installer.containsMatchingCertificate(root, profile)); }), 2u);
            EXPECT_EQ(runsOf([&] { installer.uninstall(root, profile); }), 4u);
        }
    }
}

TEST_F(FirefoxInstallerTest, ChecksTheProfileAndNamesItInFull) {
    std::filesystem::create_directories(dir / "empty");
    // The name of a database but as a directory, to tell "no database at all" from "something
    // there that cannot be used as one". The two have different messages.
    std::filesystem::create_directories(dir / "folder-db" / "cert9.db");
    const support::WorkingDirectory cwd(dir.path());
    // Read back after the change of directory, because the system reports the path with symbolic
    // links resolved. Expected messages built from the temporary path itself could differ from it.
    const std::string root = std::filesystem::current_path().string();
    struct Case {
        PlatformTrustInstaller::ProfilePath profile;
        std::string message;
    };
    // Relative profiles must appear in messages as absolute, tidied paths: "missing/../missing"
    // becomes the root followed by "/missing", and "./empty" loses its dot. A path left out
    // altogether has a message of its own.
    const Case cases[] = {
        {std::nullopt, "Firefox profile is required"},
        {std::filesystem::path("missing/../missing"),
         "Firefox profile directory does not exist: " + root + "/missing"},
        {std::filesystem::path("ca.pem"), "Firefox profile directory does not exist: " + root + "/ca.pem"},
        {std::filesystem::path("./empty"),
         "Firefox profile does not contain an NSS certificate database: " + root + "/empty"},
        {std::filesystem::path("folder-db"),
         "Firefox profile does not contain a supported NSS certificate database: " + root + "/folder-db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, c.profile); }), c.message);
        EXPECT_EQ(failureOf([&] { installer.install(ca, c.profile); }), c.message);
        EXPECT_EQ(failureOf([&] { installer.listCertificates(c.profile); }), c.message);
    }
}

// Needs no NSS on the machine, so it does not use the fixture that skips without it. PATH is
// replaced by a directory that was not created, so no certutil can be found.
TEST(FirefoxInstallerGuidanceTest, AMissingToolIsReportedFirstWithGuidanceForTheSystem) {
    const support::TempDirectory dir;
    const support::trust::ScopedVariable path("PATH", (dir / "nothing-here").string());
    const ExternalProcessRunner runner(20s);
    const ExecutableLocator locator;
    const TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());
    struct Case {
        std::string system, guidance;
    };
    const Case cases[] = {
        {"Mac OS X", "On macOS, install it with 'brew install nss' and keep certutil on PATH."},
        {"Linux",
         "On Debian or Ubuntu, install 'libnss3-tools'; on Fedora or RHEL, install 'nss-tools'; on Arch, "
         "install 'nss'."},
        {"Windows 10",
         "On Windows, install the Mozilla NSS tools and add their directory to PATH; the Windows "
         "system certutil.exe is not the Firefox NSS tool."},
        {"Plan 9",
         "Install the Mozilla NSS tools from your operating system package manager and keep certutil on "
         "PATH."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        const FirefoxNssTrustInstaller installer(runner, locator, [&] { return c.system; });
        // The profile is missing here too, yet the failure is about the tool. This fixes the order
        // of the checks: certutil is looked for before the profile is examined.
        EXPECT_EQ(failureOf([&] { installer.install(ca, std::nullopt); }),
                  "Firefox trust operations require Mozilla NSS certutil on PATH. " + c.guidance +
                      " Then run this command again.");
        EXPECT_EQ(installer.target(), "firefox");
    }
}

// A stand-in certutil with canned answers, for listings NSS would not produce
// on demand.
struct FirefoxStandInTest : ::testing::Test {
    support::TempDirectory dir;
    // The directory has no certutil yet when the installer is built; a test writes the script
    // afterwards. The tool must therefore be looked up when an operation runs and not when the
    // installer is constructed.
    support::trust::PathPrefix path{dir / "bin"};
    ExternalProcessRunner runner{20s};
    ExecutableLocator locator;
    FirefoxNssTrustInstaller installer{runner, locator, [] { return "Linux"; }};
    std::filesystem::path profile = dir / "profile";

    void SetUp() override {
        // Empty files are enough, since the script does not open them and the installer checks
        // merely that a database is there. With both kinds present, the recorded runs show that
        // "sql:" is chosen.
        support::writeFile(profile / "cert9.db", "");
        support::writeFile(profile / "cert8.db", "");
    }

    // The body answers the query for one nickname ("$6" after -L -d spec -n),
    // and that for a file of a certificate with `printed`.
    void standIn(const std::string& listing, const std::string& query, const std::string& printed = "") {
        // The answers are kept in files and printed with cat, so carriage returns, Unicode
        // separators and quotes reach the installer unchanged by the shell.
        support::writeFile(dir / "listing.txt", listing);
        support::writeFile(dir / "query.txt", query);
        support::writeFile(dir / "printed.txt", printed);
        // Three arguments, "-L -d spec", ask for the whole listing. Otherwise the fifth is what
        // follows "-n": stripping ".der" changes it if it is a certificate file, such as
        // "certificate.der", and leaves a nickname like "Team Root" as it is. That difference
        // chooses between the printed form and the PEM answer.
        support::trust::writeRecordingTool(dir / "bin" / "certutil", dir / "certutil.log",
                                           "if [ $# -eq 3 ]; then cat '" + (dir / "listing.txt").string() +
                                               "'; elif [ \"${5%.der}\" != \"$5\" ]; then cat '" +
                                               (dir / "printed.txt").string() + "'; else cat '" +
                                               (dir / "query.txt").string() + "'; fi\n");
    }
    Runs runs() const { return support::trust::recordedRuns(dir / "certutil.log"); }
};

// certutil's printed form of certificates found by a file (`-L -n <file>`):
// a block each, the SHA-256 fingerprint, and the trust flags of a stored one.
struct Printed {
    std::string fingerprint;
    bool stored;
    std::vector<std::string> sslFlags;
};
std::string printedForm(const std::vector<Printed>& certificates) {
    std::string text;
    for (const Printed& certificate : certificates) {
        std::string colons;
        // Turns the plain hex digits into certutil's style, two at a time: "a1b2" becomes "A1:B2".
        // The parser has to undo this before it can compare with the fingerprint it was given.
        for (std::size_t i = 0; i < certificate.fingerprint.size(); i += 2) {
            colons += (i == 0 ? "" : ":") + util::toUpperCase(certificate.fingerprint.substr(i, 2));
        }
        // A SHA-1 fingerprint follows the SHA-256 one in every block, so a parser that takes
        // whichever fingerprint comes last gets the wrong value.
        text += "Certificate:\n    Data:\n        Version: 3 (0x2)\n        Subject: \"CN=Test\"\n"
                "    Fingerprint (SHA-256):\n        " +
                colons + "\n    Fingerprint (SHA1):\n        00:11\n\n";
        if (certificate.stored) {
            text += "    Mozilla-CA-Policy: false (attribute missing)\n    Certificate Trust Flags:\n"
                    "        SSL Flags:\n";
            for (const std::string& flag : certificate.sslFlags) {
                text += "            " + flag + "\n";
            }
            // "Trusted CA" is written under the e-mail flags of every stored certificate. A parser
            // that reads past the end of the SSL section would take it for website trust, and the
            // cases without such trust would fail.
            text += "        Email Flags:\n            Trusted CA\n        Object Signing Flags:\n";
        }
        text += "\n";
    }
    return text;
}

// The second line ends in three fields separated by commas, much like trust attributes. It must
// still not be read as an entry.
const std::string listingHeader =
    "\nCertificate Nickname                                         Trust Attributes\n"
    "                                                             SSL,S/MIME,JAR/XPI\n\n";

TEST_F(FirefoxStandInTest, ListingSkipsHeaderLegendAndBlankLines) {
    // Carriage returns and lines of spaces are mixed in with the header. The single recorded run
    // shows that none of these lines led to a query for a nickname.
    standIn("\r" + listingHeader + "\r\n   \n", "");
    EXPECT_TRUE(installer.listCertificates(profile).empty());
    const std::string tool = (dir / "bin" / "certutil").string();
    EXPECT_EQ(runs(), (Runs{{tool, "-L", "-d", "sql:" + profile.string()}}));

    const auto first = support::trust::makeCa("First");
    const auto second = support::trust::makeCa("Second");
    // The Unicode line separator ends a line as a newline does, so this gives two entries, the
    // second without padding. The script answers either nickname with the same two certificates,
    // hence four entries in all.
    standIn(listingHeader + "Team CA one     CT,C,C  \u2028" + "narrow C,,\r\n",
            support::trust::pemOf(first) + support::trust::pemOf(second));
    std::filesystem::remove(dir / "certutil.log");
    const auto entries = installer.listCertificates(profile);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].alias(), "Team CA one-0");
    EXPECT_EQ(entries[1].alias(), "Team CA one-1");
    EXPECT_EQ(entries[1].subject(), "CN=Second");
    EXPECT_EQ(entries[3].alias(), "narrow-1");
    // "Team CA one" is followed by spaces that might belong to it, but the query without them
    // succeeds, so no other spelling is tried.
    EXPECT_EQ(runs(), (Runs{{tool, "-L", "-d", "sql:" + profile.string()},
                            {tool, "-L", "-d", "sql:" + profile.string(), "-n", "Team CA one", "-a"},
                            {tool, "-L", "-d", "sql:" + profile.string(), "-n", "narrow", "-a"}}));
}

// The listing pads a nickname with spaces, so one that ends in spaces is listed
// as if it did not: NSS is asked for the spaces the line hides, fewest first
// after none and all of them.
TEST_F(FirefoxStandInTest, ANicknameEndingInSpacesIsFoundByAskingForTheHiddenSpaces) {
    const auto held = support::trust::makeCa("Held");
    const std::string tool = (dir / "bin" / "certutil").string();
    const std::string spec = "sql:" + profile.string();
    const auto query = [&](const std::string& nickname) {
        return std::vector<std::string>{tool, "-L", "-d", spec, "-n", nickname, "-a"};
    };
    struct Case {
        std::string known;
        std::vector<std::string> asked;
    };
    // "Trailing Root" has 13 bytes, so up to 47 hidden spaces are possible. The order asked is
    // none, all 47, then one, two, three, so a nickname ending in three spaces is found on the
    // fifth query. Past column 60 the count of hidden spaces is exact, and the second query finds
    // it.
    const Case cases[] = {
        {"Trailing Root", {"Trailing Root"}},
        {"Trailing Root ", {"Trailing Root", "Trailing Root" + std::string(47, ' '), "Trailing Root "}},
        {"Trailing Root   ",
         {"Trailing Root", "Trailing Root" + std::string(47, ' '), "Trailing Root ", "Trailing Root  ",
          "Trailing Root   "}},
        // Longer than the padding: all the spaces but certutil's own are the nickname's.
        {longTrailingNickname, {util::trim(longTrailingNickname), longTrailingNickname}},
        {nickname60 + "   ", {nickname60, nickname60 + "   "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.known + "\"");
        std::filesystem::remove(dir / "certutil.log");
        support::writeFile(dir / "known.txt", c.known);
        support::writeFile(dir / "listing.txt", listingHeader + certutilLine(c.known, "C,,") + "\n");
        support::writeFile(dir / "query.txt", support::trust::pemOf(held));
        // The shell drops trailing newlines from the output of cat but keeps spaces, so the
        // comparison is exact about them. Any other spelling gets status 255, NSS's answer for an
        // unknown nickname, which makes the installer go on to the next one.
        support::trust::writeRecordingTool(dir / "bin" / "certutil", dir / "certutil.log",
                                           "if [ $# -eq 3 ]; then cat '" + (dir / "listing.txt").string() +
                                               "'; exit; fi\n"
                                               "if [ \"$5\" = \"$(cat '" +
                                               (dir / "known.txt").string() + "')\" ]; then cat '" +
                                               (dir / "query.txt").string() +
                                               "'; exit; fi\n"
                                               "echo \"certutil: Could not find cert: $5\" >&2; exit 255\n");
        const auto entries = installer.listCertificates(profile);
        ASSERT_EQ(entries.size(), 1u);
        // The alias must carry the nickname with its trailing spaces, not the shortened form in
        // the listing, as the spaces are part of the name NSS knows.
        EXPECT_EQ(entries[0].alias(), c.known + "-0");
        Runs expected{{tool, "-L", "-d", spec}};
        for (const std::string& nickname : c.asked) {
            expected.push_back(query(nickname));
        }
        EXPECT_EQ(runs(), expected);
    }

    // A nickname NSS does not know however it is spelt fails with its answer
    // to the nickname as listed.
    support::writeFile(dir / "known.txt", "something else");
    support::writeFile(dir / "listing.txt", listingHeader + certutilLine(trailingNickname, "C,,") + "\n");
    EXPECT_EQ(
        failureOf([&] { installer.listCertificates(profile); }),
        "External process failed (exit 255): " + tool + ": certutil: Could not find cert: Trailing Root");
}

// A nickname query returns every certificate of the subject: the CA is found
// among them by its bytes, in one run.
TEST_F(FirefoxStandInTest, TheCaIsFoundByItsBytesAmongTheCertificatesOfItsSubject) {
    const TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());
    const auto other = support::trust::makeCa("Test Root CA");
    // The other certificate comes first and is merely a valid CA, while the one looked for is
    // trusted. Judging by the first block instead of the matching fingerprint would report the CA
    // as absent.
    standIn("", support::trust::pemOf(other) + support::trust::pemOf(ca.certificate()),
            printedForm({{cert::x509::CertificateCodec::fingerprintSha256(other), true, {"Valid CA"}},
                         {ca.fingerprintSha256(), true, {"Valid CA", "Trusted CA"}}}));
    EXPECT_TRUE(installer.containsMatchingCertificate(ca, profile));
    const std::string tool = (dir / "bin" / "certutil").string();
    const Runs made = runs();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], (std::vector<std::string>{tool, "-L", "-d", "sql:" + profile.string(), "-n",
                                                 ca.nickname(), "-a"}));
    // Six elements are the tool, "-L", "-d", the database, "-n" and the file. There is no "-a", so
    // certutil prints the readable form with the trust flags instead of PEM.
    EXPECT_EQ(made[1].size(), 6u);
    EXPECT_TRUE(made[1].back().ends_with("/certificate.der")) << made[1].back();
}

// certutil ends a read with the status 1 and no message when a parallel run
// changes the database meanwhile: the read is made again, and only NSS's
// answer that it knows no such nickname (255) means the CA is not there.
TEST_F(FirefoxStandInTest, AReadEndedByAParallelChangeIsMadeAgain) {
    const TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());
    support::writeFile(dir / "query.txt", support::trust::pemOf(ca.certificate()));
    support::writeFile(dir / "printed.txt", printedForm({{ca.fingerprintSha256(), true, {"Trusted CA"}}}));
    // The marker file gives the script a memory: the first run creates it and ends with status 1
    // and no output, and later runs find it and answer normally.
    support::trust::writeRecordingTool(dir / "bin" / "certutil", dir / "certutil.log",
                                       "if [ ! -e '" + (dir / "once").string() + "' ]; then touch '" +
                                           (dir / "once").string() +
                                           "'; exit 1; fi\n"
                                           "if [ \"${5%.der}\" != \"$5\" ]; then cat '" +
                                           (dir / "printed.txt").string() + "'; exit; fi\ncat '" +
                                           (dir / "query.txt").string() + "'\n");
    EXPECT_TRUE(installer.containsMatchingCertificate(ca, profile));
    // Three runs are the one that failed, its repetition, and the query by file. The look-up goes
    // on from the failed read and does not start over.
    EXPECT_EQ(runs().size(), 3u);
}

TEST(FirefoxListingTest, ALineIsReadFromItsEnd) {
    using Entry = FirefoxNssTrustInstaller::ListedEntry;
    struct Case {
        std::string line;
        std::optional<Entry> entry;
    };
    // The third value counts the spaces that may belong to the nickname: those before the
    // attributes, less certutil's own separator. "Trailing Root " fills 60 bytes, leaving 48
    // spaces after the last letter and so 47. A tab directly before the attributes serves as the
    // separator, but before padding it stays in the nickname. Exactly three fields of letters are
    // accepted, after a nickname that is not blank.
    const Case cases[] = {
        {certutilLine(nickname59, "CT,C,C"), Entry{nickname59, "CT,C,C", 1}},
        {certutilLine(nickname60, ",,"), Entry{nickname60, ",,", 0}},
        {certutilLine(nickname61, "c,C,"), Entry{nickname61, "c,C,", 0}},
        {certutilLine(nickname64, "CTu,Cu,Cu"), Entry{nickname64, "CTu,Cu,Cu", 0}},
        {certutilLine(spacedNickname, "C,,"), Entry{spacedNickname, "C,,", 50}},
        {certutilLine(trailingNickname, "C,,"), Entry{"Trailing Root", "C,,", 47}},
        {certutilLine(longTrailingNickname, "C,,"), Entry{util::trim(longTrailingNickname), "C,,", 1}},
        {certutilLine(leadingNickname, "C,,"), Entry{leadingNickname, "C,,", 47}},
        {certutilLine(nonAsciiNickname, "p,p,p"), Entry{nonAsciiNickname, "p,p,p", 0}},
        {certutilLine("Corp C,, Root  C,,", "PTu,w,IG"), Entry{"Corp C,, Root  C,,", "PTu,w,IG", 42}},
        {"narrow C,,\r", Entry{"narrow", "C,,", 0}},
        {"tab\tC,,", Entry{"tab", "C,,", 0}},
        {certutilLine("tab\t", "C,,"), Entry{"tab\t", "C,,", 56}},
        {"Certificate Nickname                                         Trust Attributes", std::nullopt},
        {"                                                             SSL,S/MIME,JAR/XPI", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"C,,", std::nullopt},
        {"     C,,", std::nullopt},
        {"no trust", std::nullopt},
        {"two fields C,C", std::nullopt},
        {"four fields C,,,", std::nullopt},
        {"a digit C1,,", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.line + "\"");
        EXPECT_EQ(FirefoxNssTrustInstaller::listingEntry(c.line), c.entry);
    }
}

// Only "Trusted CA" among a stored certificate's SSL flags is trust for
// websites; a certificate certutil made from the file alone has no flags.
TEST(FirefoxStandingTest, TheTrustForWebsitesIsReadFromTheSslFlagsOfTheStoredCertificate) {
    using Standing = FirefoxNssTrustInstaller::Standing;
    // 64 characters, the length of a SHA-256 fingerprint in hex, in the lower-case form without
    // colons in which the installer is given it.
    const std::string ours(64, 'a');
    const std::string other(64, 'b');
    struct Case {
        std::string name;
        std::vector<Printed> printed;
        std::optional<Standing> standing;
    };
    // The first value says whether the certificate is stored, the second whether it is trusted for
    // websites, and the third is set when another certificate is stored while ours is not. If our
    // fingerprint is not in the output at all there is no result, even when the certificate that
    // is shown is trusted.
    const Case cases[] = {
        {"trusted", {{ours, true, {"Valid CA", "Trusted CA"}}}, Standing{true, true, false}},
        {"distrusted", {{ours, true, {"Terminal Record"}}}, Standing{true, false, false}},
        {"no SSL trust", {{ours, true, {}}}, Standing{true, false, false}},
        {"valid only", {{ours, true, {"Valid CA"}}}, Standing{true, false, false}},
        {"client CA only", {{ours, true, {"Trusted Client CA"}}}, Standing{true, false, false}},
        {"not stored", {{ours, false, {}}}, Standing{false, false, false}},
        {"not stored, another of the subject",
         {{other, true, {"Trusted CA"}}, {ours, false, {}}},
         Standing{false, false, true}},
        {"not shown", {{other, true, {"Trusted CA"}}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FirefoxNssTrustInstaller::standingIn(printedForm(c.printed), ours), c.standing);
    }
}

}  // namespace
}  // namespace keldrow::cli::service::trust
