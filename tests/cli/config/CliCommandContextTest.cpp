#include "cli/config/CliCommandContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/failure/CliConfigurationException.h"
#include "support/FaultyFileOperations.h"
#include "support/LogCapture.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::config {
namespace {

using client::tls::origin::TlsOrigin;
using client::tls::origin::TlsOriginException;
using client::tls::profile::TlsTrustMode;
using keldrow::testing::LogCapture;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;

constexpr auto COMMAND_LINE = CliSettingSource::COMMAND_LINE;
constexpr auto PREFERENCE_FILE = CliSettingSource::PREFERENCE_FILE;
constexpr auto APPLICATION_DEFAULT = CliSettingSource::APPLICATION_DEFAULT;

const TlsOrigin pki = TlsOrigin::normalize("https://pki.example.com");
const TlsOrigin stage = TlsOrigin::normalize("https://stage.example.com:8443");
const TlsOrigin local = TlsOrigin::normalize("https://localhost:15080");

class CliCommandContextTest : public ::testing::Test {
  protected:
    CliCommandContext& context(std::optional<std::string> defaultBaseUrl = "https://localhost:15080") {
        context_ = std::make_unique<CliCommandContext>(std::move(defaultBaseUrl), store);
        return *context_;
    }
    bool fileExists() const { return std::filesystem::exists(file); }
    CliConnectionProfile stored(const TlsOrigin& origin) {
        const auto found = store.find(origin);
        if (!found) {
            throw std::runtime_error("not stored: " + origin.toString());
        }
        return *found;
    }
    static std::string messageOf(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no failure>";
    }

    // Runs `run` over a store of the file whose change lets `meanwhile` (another
    // run's change) go first, just before it takes the lock.
    void runWhileAnotherChanges(const std::function<void(CliCommandContext&)>& run,
                                const std::function<void()>& meanwhile) {
        keldrow::testing::FaultyFileOperations files;
        CliConnectionStore racing(file, files);
        bool ran = false;
        files.beforeStep = [&](keldrow::testing::FileStep step, const std::filesystem::path&) {
            if (step == keldrow::testing::FileStep::CREATE_DIRECTORIES && !ran) {
                ran = true;
                meanwhile();
            }
        };
        CliCommandContext racingContext(std::nullopt, racing);
        run(racingContext);
        ASSERT_TRUE(ran);
    }

    TempDirectory dir;
    std::filesystem::path file = dir / "home" / "config.json";
    CliConnectionStore store{file};
    std::unique_ptr<CliCommandContext> context_;
};

TEST_F(CliCommandContextTest, ACommandLineBaseUrlIsTrimmedAndBecomesTheActiveOrigin) {
    auto& ctx = context();
    EXPECT_EQ(ctx.resolveBaseUrl("  https://PKI.example.com  "),
              CliResolvedSetting("https://PKI.example.com", COMMAND_LINE));
    EXPECT_EQ(store.activeOrigin(), pki);
    EXPECT_EQ(stored(pki), CliConnectionProfile::empty());

    // A later run without the option uses it, in canonical form.
    EXPECT_EQ(ctx.resolveBaseUrl(std::nullopt),
              CliResolvedSetting("https://pki.example.com:443", PREFERENCE_FILE));
    EXPECT_EQ(ctx.resolveBaseUrl("   "), CliResolvedSetting("https://pki.example.com:443", PREFERENCE_FILE));
    EXPECT_EQ(ctx.resolveBaseUrl(""), CliResolvedSetting("https://pki.example.com:443", PREFERENCE_FILE));
}

TEST_F(CliCommandContextTest, ACommandLineBaseUrlKeepsTheStoredScopeAndTrustAndRewritesTheFile) {
    store.putScope(pki, "acme", "prod", config::CliConnectionStore::Activation::ALWAYS);
    store.putScope(stage, std::nullopt, std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    // Laid out by hand: the store's own writer gives it back in its own form.
    const std::string handWritten =
        "{\"activeOrigin\":\"https://stage.example.com:8443\",\"connections\":{"
        "\"https://"
        "pki.example.com:443\":{\"teamCode\":\"acme\",\"environment\":\"prod\",\"tlsTrustMode\":\"TOFU\","
        "\"pinnedCertificateSha256\":\"" +
        std::string(64, 'a') +
        "\"},"
        "\"https://stage.example.com:8443\":{\"tlsTrustMode\":\"SYSTEM\"}}}";
    writeFile(file, handWritten);

    context().resolveBaseUrl("https://pki.example.com:443");
    EXPECT_EQ(store.activeOrigin(), pki);
    EXPECT_EQ(stored(pki),
              CliConnectionProfile("acme", "prod", TlsTrustMode::TOFU, std::string(64, 'a'), std::nullopt));
    EXPECT_NE(readFile(file), handWritten);

    // Also rewritten when nothing changes.
    const std::string before = readFile(file);
    writeFile(file, handWritten);
    context().resolveBaseUrl("https://pki.example.com:443");
    EXPECT_EQ(readFile(file), before);
}

TEST_F(CliCommandContextTest, TheStoredActiveOriginWinsOverTheConfiguredDefault) {
    store.putScope(stage, std::nullopt, std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    EXPECT_EQ(context("https://default.example").resolveBaseUrl(std::nullopt),
              CliResolvedSetting("https://stage.example.com:8443", PREFERENCE_FILE));
}

TEST_F(CliCommandContextTest, TheConfiguredDefaultIsUsedLastAndNothingIsStored) {
    EXPECT_EQ(context(" https://default.example/ ").resolveBaseUrl(std::nullopt),
              CliResolvedSetting("https://default.example/", APPLICATION_DEFAULT));
    EXPECT_FALSE(fileExists());
}

TEST_F(CliCommandContextTest, RefusesBaseUrlsAndStoresNothing) {
    struct Case {
        std::optional<std::string> defaultBaseUrl;
        std::optional<std::string> option;
        std::string message;
    };
    const std::string required =
        "Backend base URL is required. Set it with 'keldrow config set --base-url <url>' or provide "
        "--base-url.";
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, required},
        {"  ", " ", required},
        {"http://pki.example.com", std::nullopt,
         "Plain HTTP is only allowed for localhost/loopback backend URLs"},
        {std::nullopt, "ftp://pki.example.com", "Backend base URL must use http or https"},
        {std::nullopt, "https://pki.example.com/api", "TLS origin must not contain a request path."},
        {std::nullopt, "https://pki.example.com?x=1",
         "TLS origin must contain only a scheme, host, port, and optional root path."},
        {std::nullopt, "https://pki.example.com:0", "TLS origin port must be between 1 and 65535."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option.value_or("<absent>"));
        auto& ctx = context(c.defaultBaseUrl);
        EXPECT_EQ(messageOf([&] { ctx.resolveBaseUrl(c.option); }), c.message);
        EXPECT_FALSE(fileExists());
    }
}

TEST_F(CliCommandContextTest, TheOriginFailureOfAnAcceptedBaseUrlPassesUnchanged) {
    EXPECT_THROW(context().resolveBaseUrl("https://pki.example.com/api"), TlsOriginException);
    EXPECT_THROW(context("https://pki.example.com/api").resolveScope(std::nullopt, std::nullopt),
                 TlsOriginException);
}

TEST_F(CliCommandContextTest, AStoreFailurePassesUnchangedAndTheFileStays) {
    writeFile(file, "{\"activeOrigin\":");
    auto& ctx = context();
    const std::string unreadable = "Unable to read CLI connection configuration at " + file.string();
    EXPECT_EQ(messageOf([&] { ctx.resolveBaseUrl("https://pki.example.com"); }), unreadable);
    EXPECT_EQ(messageOf([&] { ctx.resolveScope("acme", std::nullopt); }),
              "Unable to read CLI active connection at " + file.string());
    EXPECT_EQ(messageOf([&] { ctx.setPreferences("https://pki.example.com", std::nullopt, std::nullopt); }),
              unreadable);
    EXPECT_EQ(readFile(file), "{\"activeOrigin\":");
    EXPECT_THROW(ctx.connections(), failure::CliConfigurationException);
}

TEST_F(CliCommandContextTest, WithoutOptionsOrAStoredConnectionTheScopeIsDefaultAndNothingIsWritten) {
    const auto scope = context().resolveScope(std::nullopt, "  ");
    EXPECT_EQ(scope, (CliCommandContext::ResolvedScope{local, "default", "default", APPLICATION_DEFAULT,
                                                       APPLICATION_DEFAULT}));
    EXPECT_FALSE(fileExists());
}

TEST_F(CliCommandContextTest, GivenScopeValuesAreStoredTrimmedAndAsGiven) {
    auto& ctx = context();
    const auto scope = ctx.resolveScope(" Acme ", std::nullopt);
    EXPECT_EQ(scope, (CliCommandContext::ResolvedScope{local, "Acme", "default", COMMAND_LINE,
                                                       APPLICATION_DEFAULT}));
    // The default beside a given value is stored as well.
    EXPECT_EQ(stored(local),
              CliConnectionProfile("Acme", "default", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    EXPECT_EQ(store.activeOrigin(), local);

    const auto later = ctx.resolveScope(std::nullopt, std::nullopt);
    EXPECT_EQ(later,
              (CliCommandContext::ResolvedScope{local, "Acme", "default", PREFERENCE_FILE, PREFERENCE_FILE}));
}

TEST_F(CliCommandContextTest, TheScopeComesFromTheActiveOriginAndBlankStoredValuesFallBack) {
    store.putScope(pki, "  ", " Prod ", config::CliConnectionStore::Activation::ALWAYS);
    store.putScope(stage, "other", "other", config::CliConnectionStore::Activation::NEVER);
    const auto scope = context().resolveScope(std::nullopt, std::nullopt);
    EXPECT_EQ(scope, (CliCommandContext::ResolvedScope{pki, "default", "Prod", APPLICATION_DEFAULT,
                                                       PREFERENCE_FILE}));
}

TEST_F(CliCommandContextTest, ScopeResolvedBeforeTheBaseUrlBelongsToThePreviouslyActiveOrigin) {
    store.putScope(pki, std::nullopt, std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    auto& ctx = context();
    // The order of a command that resolves its scope first.
    const auto scope = ctx.resolveScope("acme", "prod");
    const auto baseUrl = ctx.resolveBaseUrl("https://stage.example.com:8443");

    EXPECT_EQ(scope.origin, pki);
    EXPECT_EQ(stored(pki),
              CliConnectionProfile("acme", "prod", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    EXPECT_EQ(baseUrl, CliResolvedSetting("https://stage.example.com:8443", COMMAND_LINE));
    EXPECT_EQ(stored(stage), CliConnectionProfile::empty());
    EXPECT_EQ(store.activeOrigin(), stage);
}

TEST_F(CliCommandContextTest, ABaseUrlResolvedFirstCountsForTheScope) {
    store.putScope(pki, std::nullopt, std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    auto& ctx = context();
    ctx.resolveBaseUrl("https://stage.example.com:8443");
    const auto scope = ctx.resolveScope("acme", std::nullopt);
    EXPECT_EQ(scope.origin, stage);
    EXPECT_EQ(stored(stage),
              CliConnectionProfile("acme", "default", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    EXPECT_EQ(stored(pki), CliConnectionProfile::empty());
}

TEST_F(CliCommandContextTest, SetPreferencesStoresForTheGivenActiveOrDefaultOrigin) {
    auto& ctx = context();
    // Nothing given: the default origin is written and made active.
    ctx.setPreferences(std::nullopt, " ", "");
    EXPECT_EQ(store.activeOrigin(), local);
    EXPECT_EQ(stored(local), CliConnectionProfile::empty());

    ctx.setPreferences(" https://pki.example.com ", " Acme ", std::nullopt);
    EXPECT_EQ(store.activeOrigin(), pki);
    EXPECT_EQ(stored(pki),
              CliConnectionProfile("Acme", std::nullopt, TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));

    // No base URL: the active origin; given values replace, others are kept.
    ctx.setPreferences(std::nullopt, std::nullopt, "prod");
    EXPECT_EQ(stored(pki),
              CliConnectionProfile("Acme", "prod", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    ctx.setPreferences("", "beta", "   ");
    EXPECT_EQ(stored(pki),
              CliConnectionProfile("beta", "prod", TlsTrustMode::SYSTEM, std::nullopt, std::nullopt));
    EXPECT_EQ(stored(local), CliConnectionProfile::empty());
}

TEST_F(CliCommandContextTest, SetPreferencesRefusesWhatTheChainRefuses) {
    struct Case {
        std::optional<std::string> defaultBaseUrl;
        std::optional<std::string> baseUrl;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "Backend base URL must use http or https"},
        {"http://pki.example.com", std::nullopt,
         "Plain HTTP is only allowed for localhost/loopback backend URLs"},
        {std::nullopt, "https://user@pki.example.com",
         "Backend base URL must contain a host and no user information or fragment"},
        {std::nullopt, "https://pki.example.com/api", "TLS origin must not contain a request path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseUrl.value_or("<absent>"));
        auto& ctx = context(c.defaultBaseUrl);
        EXPECT_EQ(messageOf([&] { ctx.setPreferences(c.baseUrl, "acme", std::nullopt); }), c.message);
        EXPECT_FALSE(fileExists());
    }
}

// A value the scope rule refuses fails with the rule's message, as a failure
// the user is shown, and the file stays as it was: given on a command or to
// `config set`, with or without a file.
TEST_F(CliCommandContextTest, ScopeValuesTheRuleRefusesAreNeverStored) {
    const std::string teamRule = "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";
    const std::string environmentRule = "environment must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";
    struct Case {
        std::optional<std::string> team;
        std::optional<std::string> environment;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"../../evil", std::nullopt, teamRule},
        {"a/b", std::nullopt, teamRule},
        {"team with space", std::nullopt, teamRule},
        {"a..b", "prod", teamRule},
        {std::nullopt, "../x", environmentRule},
        {"acme", "-prod", environmentRule},
        {"bad team", "../x", teamRule},
    };
    using Store = std::function<void(CliCommandContext&, const Case&)>;
    const std::vector<std::pair<const char*, Store>> ways = {
        {"a command's options",
         [](CliCommandContext& c, const Case& v) { c.resolveScope(v.team, v.environment); }},
        {"a command's options with its base URL",
         [](CliCommandContext& c, const Case& v) {
             c.resolveBaseUrl(std::nullopt);
             c.resolveScope(v.team, v.environment);
         }},
        {"config set",
         [](CliCommandContext& c, const Case& v) { c.setPreferences(std::nullopt, v.team, v.environment); }},
        {"config set with a base URL",
         [](CliCommandContext& c, const Case& v) {
             c.setPreferences("https://stage.example.com:8443", v.team, v.environment);
         }},
    };
    for (const bool withFile : {false, true}) {
        for (const auto& [way, run] : ways) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(way) + ": " + c.team.value_or("<absent>") + " / " +
                             c.environment.value_or("<absent>") + (withFile ? " over a file" : ""));
                std::filesystem::remove(file);
                if (withFile) {
                    store.putScope(pki, "good", "prod", CliConnectionStore::Activation::ALWAYS);
                }
                const std::string before = withFile ? readFile(file) : "";
                auto& ctx = context();
                try {
                    run(ctx, c);
                    ADD_FAILURE() << "accepted";
                } catch (const failure::CliConfigurationException& e) {
                    EXPECT_EQ(e.userMessage(), c.message);
                }
                EXPECT_EQ(fileExists(), withFile);
                if (withFile) {
                    EXPECT_EQ(readFile(file), before);
                }
            }
        }
    }
}

// A hand-edited value the rule refuses shows the rule's message too, not the
// failure of a command that builds a scope from it.
TEST_F(CliCommandContextTest, AStoredScopeTheRuleRefusesFailsWithTheRulesMessage) {
    store.putScope(pki, "a/b", "prod", CliConnectionStore::Activation::ALWAYS);
    EXPECT_EQ(messageOf([&] { context().resolveScope(std::nullopt, std::nullopt); }),
              "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]");
    // A valid option in its place is stored over it.
    EXPECT_EQ(context().resolveScope("acme", std::nullopt).teamCode, "acme");
    EXPECT_EQ(stored(pki).teamCode(), "acme");
}

// Another run makes another origin active between this run's resolving of its
// base URL and of its scope: the scope is this run's origin's all the same,
// and the other run's active origin stays, as if the two runs had been one
// after the other.
TEST_F(CliCommandContextTest, TheScopeBelongsToTheRunsOriginWhateverBecomesActiveMeanwhile) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"a base URL given", "https://pki.example.com"},
        {"the stored active origin", std::nullopt},
    };
    for (const auto& [name, baseUrl] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(file);
        store.putScope(pki, std::nullopt, std::nullopt, CliConnectionStore::Activation::ALWAYS);
        auto& ctx = context();
        ctx.resolveBaseUrl(baseUrl);
        CliConnectionStore(file).putScope(stage, std::nullopt, std::nullopt,
                                          CliConnectionStore::Activation::ALWAYS);

        const auto scope = ctx.resolveScope("team-a", std::nullopt);
        EXPECT_EQ(scope.origin, pki);
        EXPECT_EQ(stored(pki).teamCode(), "team-a");
        EXPECT_EQ(stored(stage).teamCode(), std::nullopt);
        EXPECT_EQ(store.activeOrigin(), stage);
        // Read back without options, for the same origin.
        EXPECT_EQ(ctx.resolveScope(std::nullopt, std::nullopt).teamCode, "team-a");
    }
}

TEST_F(CliCommandContextTest, ReadsTheStoreWithoutWritingIt) {
    store.putScope(pki, "acme", std::nullopt, config::CliConnectionStore::Activation::ALWAYS);
    const std::string before = readFile(file);
    auto& ctx = context();
    EXPECT_EQ(ctx.preferencesPath(), file.string());
    ASSERT_EQ(ctx.connections().size(), 1u);
    EXPECT_EQ(ctx.connections().front().first, pki);
    ctx.resolveBaseUrl(std::nullopt);
    ctx.resolveScope(std::nullopt, std::nullopt);
    EXPECT_EQ(readFile(file), before);
}

TEST_F(CliCommandContextTest, WritesWhereEachValueCameFromToTheDebugLog) {
    LogCapture log("keldrow.cli.config.CliCommandContext");
    auto& ctx = context();
    ctx.resolveBaseUrl("https://pki.example.com");
    ctx.resolveScope(std::nullopt, "prod");
    // The store's own lines go to the same sink; only the context's are looked at.
    std::string lines;
    std::istringstream text(log.text());
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("debug cli ", 0) == 0) {
            lines += line + "\n";
        }
    }
    EXPECT_EQ(lines,
              "debug cli base URL resolved: source=COMMAND_LINE\n"
              "debug cli scope resolved: teamSource=APPLICATION_DEFAULT environmentSource=COMMAND_LINE\n");
}

// Another run stores a scope for the origin while this run resolves it, just
// before this run's change takes the store's lock: what this run only keeps is
// kept as it stands at the write, so the other run's change stays.
TEST_F(CliCommandContextTest, AScopeStoredMeanwhileByAnotherRunStays) {
    using Resolve = std::function<void(CliCommandContext&)>;
    const std::vector<std::pair<const char*, Resolve>> cases = {
        {"a base URL given", [](CliCommandContext& c) { c.resolveBaseUrl("https://pki.example.com"); }},
        {"a team code given", [](CliCommandContext& c) { c.resolveScope("blue", std::nullopt); }},
        {"config set of the team",
         [](CliCommandContext& c) { c.setPreferences(std::nullopt, "blue", std::nullopt); }},
    };
    for (const auto& [name, resolve] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(file);
        store.putScope(pki, "red", "prod", config::CliConnectionStore::Activation::ALWAYS);
        runWhileAnotherChanges(resolve, [&] {
            CliConnectionStore(file).putScope(pki, std::nullopt, "test", CliConnectionStore::Activation::NEVER);
        });
        EXPECT_EQ(stored(pki).environment(), "test");
    }
}

// Decisions taken from what the file holds at the write: each run changes only
// what it was given, whatever another run changed just before its lock.
TEST_F(CliCommandContextTest, EachRunChangesOnlyWhatItWasGivenWhateverAnotherRunChangedMeanwhile) {
    struct Case {
        const char* name;
        std::function<void(CliCommandContext&)> run;
        std::function<void()> meanwhile;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"a team code given while another run gives the environment",
         [](CliCommandContext& c) { c.resolveScope("blue", std::nullopt); },
         [&] { CliConnectionStore(file).putScope(pki, std::nullopt, "test", CliConnectionStore::Activation::NEVER); },
         [&] {
             EXPECT_EQ(stored(pki).teamCode(), "blue");
             EXPECT_EQ(stored(pki).environment(), "test");
         }},
        {"a team code given while another run makes another origin active",
         [](CliCommandContext& c) { c.resolveScope("blue", std::nullopt); },
         [&] { CliConnectionStore(file).putScope(stage, std::nullopt, std::nullopt, CliConnectionStore::Activation::ALWAYS); },
         [&] {
             EXPECT_EQ(store.activeOrigin(), stage);
             EXPECT_EQ(stored(pki).teamCode(), "blue");
         }},
        {"config set of the team while another run sets the base URL",
         [](CliCommandContext& c) { c.setPreferences(std::nullopt, "blue", std::nullopt); },
         [&] { CliConnectionStore(file).putScope(stage, std::nullopt, std::nullopt, CliConnectionStore::Activation::ALWAYS); },
         [&] {
             // The team goes to the origin that is active as it is stored.
             EXPECT_EQ(store.activeOrigin(), stage);
             EXPECT_EQ(stored(stage).teamCode(), "blue");
             EXPECT_EQ(stored(pki).teamCode(), std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        store.putScope(pki, std::nullopt, std::nullopt, CliConnectionStore::Activation::ALWAYS);
        runWhileAnotherChanges(c.run, c.meanwhile);
        c.check();
    }
}

}  // namespace
}  // namespace keldrow::cli::config
