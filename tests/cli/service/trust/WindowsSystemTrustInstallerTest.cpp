/*
 * Drives the Windows trust installer without Windows: bash scripts stand in for certutil and
 * PowerShell, log their arguments, and reply with the status and output a test has set beforehand.
 * Tests call the installer and then compare the logged vectors, the parsed entries or the failure
 * message with what is expected. The remaining tests cover command-line quoting, by fixed examples
 * and by splitting a joined line again with a separate reader that must give back the original
 * arguments.
 */
#include "cli/service/trust/WindowsSystemTrustInstaller.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "cli/service/trust/WindowsCommandLine.h"
#include "util/Base64.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Runs = std::vector<std::vector<std::string>>;

using support::trust::failureOf;

std::string base64Of(std::string_view der) {
    // Base64 takes four characters per started group of three bytes, and EVP_EncodeBlock adds a
    // NUL, hence the extra one. For 17 bytes that is 6 * 4 + 1 = 25; the call returns 24, and the
    // resize drops the NUL.
    std::string out((der.size() + 2) / 3 * 4 + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// A Windows directory of stand-ins: certutil.exe and powershell.exe record
// their argument vectors, exit with the status in a file and print canned
// output. WINDIR names it; PATH holds a planted powershell.exe that must never
// run.
struct WindowsInstallerTest : ::testing::Test {
    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the environment is restored before this one goes.
    support::TempDirectory dir;
    std::filesystem::path system32 = dir / "Windows" / "System32";
    std::filesystem::path certutilPath = system32 / "certutil.exe";
    std::filesystem::path powerShellPath = system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    support::trust::ScopedVariable windir{"WINDIR", (dir / "Windows").string()};
    support::trust::PathPrefix path{dir / "planted"};
    ExternalProcessRunner runner{20s};
    ExecutableLocator locator;
    // The system name is injected, so the Windows branch runs on whatever host executes the tests.
    WindowsSystemTrustInstaller installer{runner, locator, [] { return "Windows 11"; }};
    TrustCertificate ca = support::trust::writeTrustCertificate(dir.path(), support::trust::makeCa());

    void SetUp() override {
        for (const auto& [tool, name] :
             {std::pair{certutilPath, "certutil"}, std::pair{powerShellPath, "powershell"}}) {
            const std::string d = dir.path().string() + "/" + name;
            support::writeFile(d + ".status", "0");
            support::writeFile(d + ".out", "");
            // The script reads its reply files at run time, so a test can change the answer
            // without rewriting the tool. The text on stderr is what the failure messages below
            // must carry.
            support::trust::writeRecordingTool(
                tool, dir / "tools.log",
                "cat '" + d + ".out'; echo 'complaint' >&2; exit $(cat '" + d + ".status')\n");
        }
        support::trust::writeRecordingTool(dir / "planted" / "powershell.exe", dir / "tools.log", "exit 0\n");
    }

    // Replaces both the status and the output, so leaving out the output clears an earlier one.
    // The reply holds until the next call for the same tool.
    void answer(const std::string& name, const std::string& status, const std::string& output = "") {
        support::writeFile(dir / (name + ".status"), status);
        support::writeFile(dir / (name + ".out"), output);
    }
    // The log grows over the whole test and is not reset between calls. If no tool ran, there is
    // no log file and the list is empty.
    Runs runs() const { return support::trust::recordedRuns(dir / "tools.log"); }
};

TEST_F(WindowsInstallerTest, RunsCertutilInUserModeWithTheExactVectors) {
    installer.install(ca, std::filesystem::path("/ignored/profile"));
    EXPECT_TRUE(installer.containsMatchingCertificate(ca, std::nullopt));
    installer.uninstall(ca, std::nullopt);
    const std::string certutil = certutilPath.string();
    // Installing hands over the certificate file, while the query and the removal go by
    // fingerprint. The ignored profile path appears nowhere, and a successful query needs no
    // PowerShell run.
    const Runs expected = {
        {certutil, "-user", "-addstore", "-f", "Root", ca.sourcePath().string()},
        {certutil, "-user", "-store", "Root", ca.fingerprintSha256()},
        {certutil, "-user", "-delstore", "Root", ca.fingerprintSha256()},
    };
    EXPECT_EQ(runs(), expected);
    EXPECT_EQ(installer.target(), "windows-system");
}

// A failing store query is no answer: the store's listing says whether the
// certificate is there, and a listing that fails too fails the check.
TEST_F(WindowsInstallerTest, AFailingStoreQueryIsSettledByTheListingWhileChangesMustSucceed) {
    const std::string der = std::string(ca.certificate().der());
    const std::string other = std::string(support::trust::makeCa("Other").der());
    answer("certutil", "1");
    answer("powershell", "0", util::encodeBase64(other) + "\r\n");
    EXPECT_FALSE(installer.containsMatchingCertificate(ca, std::nullopt));
    // A shell exit status keeps only the low eight bits: 2147942402 modulo 256 is 2, so the
    // installer still sees a failed query.
    answer("certutil", "2147942402", "");
    // The wanted certificate comes second, so a search that stopped at the first line would miss
    // it.
    answer("powershell", "0", util::encodeBase64(other) + "\r\n" + util::encodeBase64(der) + "\r\n");
    EXPECT_TRUE(installer.containsMatchingCertificate(ca, std::nullopt));
    // With both tools failing, the listing's error is the one reported, not certutil's.
    answer("powershell", "1");
    EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, std::nullopt); }),
              "External process failed (exit 1): " + powerShellPath.string() + ": complaint");
    // The message must carry stderr and not this stdout text. PowerShell is still set to fail, so
    // the expected certutil path also shows which tool's failure ends the change.
    answer("certutil", "5", "CertUtil: -addstore command FAILED");
    EXPECT_EQ(failureOf([&] { installer.install(ca, std::nullopt); }),
              "External process failed (exit 5): " + certutilPath.string() + ": complaint");
    EXPECT_EQ(failureOf([&] { installer.uninstall(ca, std::nullopt); }),
              "External process failed (exit 5): " + certutilPath.string() + ": complaint");
}

TEST_F(WindowsInstallerTest, ListsThroughPowerShellByItsSystemPath) {
    const auto first = support::trust::makeCa("First");
    const auto second = support::trust::makeCa("Second");
    const auto third = support::trust::makeCa("Third", true);
    // Trailing blanks, an empty line and a line of only whitespace lie between the certificates.
    // They must be skipped without using up a number, so the second certificate is still
    // certificate-1.
    answer("powershell", "0",
           base64Of(first.der()) + "  \r\n\r\n \t\r\n" + base64Of(second.der()) + "\r\n" +
               base64Of(third.der()) + "\r\n");
    const auto entries = installer.listCertificates(std::nullopt);
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].alias(), "certificate-" + std::to_string(i));
        EXPECT_EQ(entries[i].store(), "CurrentUser\\Root");
        EXPECT_EQ(entries[i].target(), "windows-system");
    }
    EXPECT_EQ(entries[1].subject(), "CN=Second");
    EXPECT_TRUE(entries[2].keldrowCertificate());
    const Runs expected = {{powerShellPath.string(), "-NoProfile", "-NonInteractive", "-Command",
                            "Get-ChildItem Cert:\\CurrentUser\\Root | ForEach-Object { "
                            "[Convert]::ToBase64String($_.RawData) }"}};
    EXPECT_EQ(runs(), expected);

    // A successful run that prints nothing means an empty store, not an error.
    answer("powershell", "0", "");
    EXPECT_TRUE(installer.listCertificates(std::nullopt).empty());
}

TEST_F(WindowsInstallerTest, AListingThatFailsOrDoesNotDecodeGivesNoList) {
    answer("powershell", "1", "");
    EXPECT_EQ(failureOf([&] { installer.listCertificates(std::nullopt); }),
              "External process failed (exit 1): " + powerShellPath.string() + ": complaint");
    // The first line is valid, so this also shows that no partial list is returned. Text that is
    // not base64 raises an ArgumentError, while base64 of something other than a certificate gives
    // the parser's message below.
    answer("powershell", "0", base64Of(support::trust::makeCa().der()) + "\nnot*base64\n");
    EXPECT_THROW(installer.listCertificates(std::nullopt), util::ArgumentError);
    answer("powershell", "0", base64Of("not a certificate") + "\n");
    EXPECT_EQ(failureOf([&] { installer.listCertificates(std::nullopt); }),
              "Unable to parse certificate from trust store CurrentUser\\Root");
}

TEST_F(WindowsInstallerTest, WithoutCertutilOnlyTheListingWorks) {
    std::filesystem::remove(certutilPath);
    const std::string message =
        "Windows certutil.exe was not found. Install the CA manually in the Current User Trusted Root "
        "Certification Authorities store.";
    EXPECT_EQ(failureOf([&] { installer.install(ca, std::nullopt); }), message);
    EXPECT_EQ(failureOf([&] { installer.containsMatchingCertificate(ca, std::nullopt); }), message);
    EXPECT_EQ(failureOf([&] { installer.uninstall(ca, std::nullopt); }), message);
    EXPECT_TRUE(installer.listCertificates(std::nullopt).empty());
}

TEST_F(WindowsInstallerTest, NeverRunsAPowerShellFoundElsewhere) {
    std::filesystem::remove(powerShellPath);
    // Puts the planted script in the current directory as well as on PATH, the two places a lookup
    // by bare name could find it.
    const support::WorkingDirectory cwd(dir / "planted");
    EXPECT_EQ(failureOf([&] { installer.listCertificates(std::nullopt); }),
              "Windows PowerShell was not found at " + powerShellPath.string() +
                  ". Review the Current User Trusted Root Certification Authorities store manually.");
    EXPECT_TRUE(runs().empty());
}

TEST_F(WindowsInstallerTest, RefusesEverythingButTheTargetOffWindows) {
    const WindowsSystemTrustInstaller other(runner, locator, [] { return "Linux"; });
    const std::string message = "The Windows system trust target is supported only on Windows";
    EXPECT_EQ(failureOf([&] { other.install(ca, std::nullopt); }), message);
    EXPECT_EQ(failureOf([&] { other.containsMatchingCertificate(ca, std::nullopt); }), message);
    EXPECT_EQ(failureOf([&] { other.uninstall(ca, std::nullopt); }), message);
    EXPECT_EQ(failureOf([&] { other.listCertificates(std::nullopt); }), message);
    EXPECT_TRUE(runs().empty());
}

// How a Windows C runtime splits a command line back into arguments: the
// reference against which the quoting is checked.
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    std::string program;
    // The program name follows a simpler rule than the arguments: quotes only delimit it and
    // backslashes are plain characters. It therefore cannot contain a quote, which is why
    // quoteProgram must refuse one.
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
            program.push_back(line[i++]);
        }
        ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            program.push_back(line[i++]);
        }
    }
    arguments.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are special only in front of a quote, so the run is counted before
            // deciding what it means.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Each pair gives one backslash, and an odd one left over makes the quote literal.
                // Three and a quote give \" as text; two and a quote give one backslash and a
                // quote that opens or closes.
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument.push_back('"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    // A doubled quote inside a quoted part stands for one quote, and the part
                    // stays open. Both are consumed, one here and one after the branch.
                    argument.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                // Tested again because the backslashes may have run up to the end of the line or
                // to a blank that ends the argument.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    argument.push_back(line[i++]);
                }
            }
        }
        // Added even when empty, so that a bare pair of quotes reads back as an empty argument.
        arguments.push_back(argument);
    }
    return arguments;
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string argument, quoted;
    };
    // The trailing backslash of "C:\My Files\" is doubled, or it would escape the closing quote.
    // One backslash before a quote becomes three: two for itself and one for the quote. The pair
    // in a\\b c stays as it is, since a letter follows.
    const Case cases[] = {
        {"-user", "-user"},
        {"C:\\Users\\ops\\ca.pem", "C:\\Users\\ops\\ca.pem"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"C:\\My Files\\", "\"C:\\My Files\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"a\\\\b c", "\"a\\\\b c\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(WindowsCommandLine::quoteArgument(c.argument), c.quoted);
    }
    EXPECT_EQ(
        WindowsCommandLine::join({"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                  "-NoProfile", "-NonInteractive", "-Command",
                                  WindowsSystemTrustInstaller::listingScript}),
        "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -Command "
        "\"Get-ChildItem Cert:\\CurrentUser\\Root | ForEach-Object { [Convert]::ToBase64String($_.RawData) "
        "}\"");
    EXPECT_EQ(WindowsCommandLine::join({"C:\\Program Files\\certutil.exe", "-user"}),
              "\"C:\\Program Files\\certutil.exe\" -user");
    EXPECT_THROW(WindowsCommandLine::quoteProgram("C:\\odd\"name.exe"), util::ArgumentError);
}

TEST(WindowsCommandLineTest, EveryArgumentReadsBackUnchanged) {
    // The first element is read back by the program-name rule and the rest by the argument rule.
    // The list mixes blanks, quotes and backslashes at the ends, where quoting is most easily
    // wrong.
    const std::vector<std::string> vector = {
        "C:\\Program Files\\tool.exe",
        "",
        " ",
        "plain",
        "two words",
        "\"",
        "\\",
        "\\\\",
        "\\\"",
        "trailing\\",
        "trailing space\\ ",
        "\"quoted\"",
        "a\\\\\"b\\",
        "tab\t",
        "new\nline",
        "& | < > ^ %PATH% $x",
        "é ü",
    };
    EXPECT_EQ(splitWindowsCommandLine(WindowsCommandLine::join(vector)), vector);
}

}  // namespace
}  // namespace keldrow::cli::service::trust
