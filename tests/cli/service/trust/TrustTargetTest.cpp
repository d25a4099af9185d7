/*
 * Pins how typed text becomes a TrustTarget, what the refusal says, and the order in which the
 * targets are listed. Parsing trims blanks and ignores case, while an error quotes the text
 * untouched.
 */
#include "cli/service/trust/TrustTarget.h"

#include <gtest/gtest.h>

#include <string>

#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

TEST(TrustTargetTest, ParsesIdsTrimmedAndIgnoringCase) {
    struct Case {
        const char* text;
        TrustTarget expected;
    };
    const Case cases[] = {
        {"auto", TrustTarget::AUTO},
        {"  java \t", TrustTarget::JAVA},
        {"FireFox", TrustTarget::FIREFOX},
        {"WINDOWS-SYSTEM", TrustTarget::WINDOWS_SYSTEM},
        {"linux-system", TrustTarget::LINUX_SYSTEM},
        {"macos-keychain", TrustTarget::MACOS_KEYCHAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TrustTarget::parse(std::string_view(c.text)), c.expected);
    }
}

TEST(TrustTargetTest, RefusesOtherTextQuotingItAsTyped) {
    // The hint names three ids, although the platform ids parse too, as the test above shows.
    const char* suffix = ". Expected auto, java, or firefox; native platform trust is automatic";
    struct Case {
        std::optional<std::string_view> text;
        std::string quoted;
    };
    // Blank text is quoted with its spaces, so trimming must not reach the message. An underscore
    // does not stand for the hyphen, and a missing value is quoted as null.
    const Case cases[] = {
        {std::string_view(""), ""},
        {std::string_view("   "), "   "},
        {std::string_view(" windows "), " windows "},
        {std::string_view("linux_system"), "linux_system"},
        {std::nullopt, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        try {
            TrustTarget::parse(c.text);
            FAIL() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported trust target: " + c.quoted + suffix);
        }
    }
}

TEST(TrustTargetTest, IdsInDeclarationOrder) {
    std::string ids;
    for (const TrustTarget target : TrustTarget::values()) {
        ids += std::string(target.id()) + " ";
    }
    // Each id is followed by a space, hence the one at the end.
    EXPECT_EQ(ids, "auto macos-keychain linux-system windows-system java firefox ");
}

}  // namespace
}  // namespace keldrow::cli::service::trust
