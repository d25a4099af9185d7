/*
 * Pins the two forms a fingerprint is given, upper-case pairs joined by colons for reading and
 * plain lower-case digits for machines, and the rows that certificate commands print. The two
 * constants hold one fingerprint in both forms, so either can be the input. Row tests compare
 * standard output whole, which fixes the order of the rows as well as their content, and require
 * an empty error stream.
 */
#include "cli/console/CertificateDisplay.h"

#include <gtest/gtest.h>

#include "cli/ConsoleRows.h"
#include "cli/FakeConsole.h"

namespace keldrow::cli::console {
namespace {

using testing::row;

const std::string machine = "3f8a" + std::string(56, '0') + "beef";
// Built from 2 + 28 + 2 pairs to match the 64 digits of `machine`: 32 pairs and 31 colons give 95
// characters.
const std::string human = "3F:8A:" + [] {
    std::string pairs;
    for (int i = 0; i < 28; ++i) {
        pairs += "00:";
    }
    return pairs;
}() + "BE:EF";

TEST(CertificateDisplayTest, ShowsAFingerprintInItsTwoFormsWhateverWayItWasWritten) {
    ASSERT_EQ(human.size(), 95u);
    struct Case {
        std::optional<std::string> fingerprint;
        std::string human;
        std::string machine;
    };
    // Colons and spaces are dropped before pairing, so a text of only those gives two empty
    // strings, and an odd digit is left alone at the end, as in "AB:C". The last case shows that
    // pairing goes by characters and not bytes: the two-byte é stays whole and is upper-cased as
    // one.
    const std::vector<Case> cases = {
        {machine, human, machine},
        {" " + human + " ", human, machine},
        {"3F 8A" + std::string(56, '0') + "BE EF", human, machine},
        {std::nullopt, "", ""},
        {"", "", ""},
        {" : ", "", ""},
        {"abc", "AB:C", "abc"},
        {"a", "A", "a"},
        {"ab:cd:e\xc3\xa9", "AB:CD:E\xc3\x89", "abcde\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint.value_or("<absent>"));
        EXPECT_EQ(CertificateDisplay::fingerprintHuman(c.fingerprint), c.human);
        EXPECT_EQ(CertificateDisplay::fingerprintMachine(c.fingerprint), c.machine);
    }
}

TEST(CertificateDisplayTest, PrintsTheSharedRowsInTheirOrder) {
    using Rows = std::function<void()>;
    struct Case {
        std::string name;
        Rows print;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"identifiers", [] { CertificateDisplay::certificateIdentifiers("01:AF", human); },
         row("Serial Number", "01:AF") + row("Fingerprint (Human)", human) +
             row("Fingerprint (Machine)", machine)},
        {"identifiers without serial or fingerprint",
         [] { CertificateDisplay::certificateIdentifiers(std::nullopt, std::nullopt); },
         row("Fingerprint (Human)", "<none>") + row("Fingerprint (Machine)", "<none>")},
        {"identifiers with an empty serial", [] { CertificateDisplay::certificateIdentifiers("", machine); },
         row("Serial Number", "<none>") + row("Fingerprint (Human)", human) +
             row("Fingerprint (Machine)", machine)},
        {"identity",
         [] {
             CertificateDisplay::identity("0f8fad5b-d9cb-469f-a165-70867728950e", "PENDING_ACTIVATION",
                                          "web");
         },
         row("Issuance ID", "0f8fad5b-d9cb-469f-a165-70867728950e") + row("Status", "Pending Activation") +
             row("Name", "web")},
        {"identity alone", [] { CertificateDisplay::identity(std::nullopt, std::nullopt, std::nullopt); },
         row("Issuance ID", "<none>")},
        {"validity", [] { CertificateDisplay::validity("1 March 2026", std::nullopt); },
         row("Valid From", "1 March 2026") + row("Valid Until", "<none>")},
        {"versions", [] { CertificateDisplay::versions("3", "12"); },
         row("Version", "3") + row("Family Version", "12")},
        {"versions without family", [] { CertificateDisplay::versions("0", std::nullopt); },
         row("Version", "0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before print() runs, as the printing calls are handed no console.
        testing::ConsoleCapture capture;
        c.print();
        EXPECT_EQ(capture.console.out(), c.out);
        EXPECT_EQ(capture.console.err(), "");
    }
}

}  // namespace
}  // namespace keldrow::cli::console
