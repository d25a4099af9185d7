/*
 * Runs the session store against a real file in a temporary directory and compares what it leaves
 * behind: bytes, modes, file names and failure messages. A save takes a lock, reads the whole
 * document, changes one entry, writes a fresh temporary file and moves it over the old one; faulty
 * file operations make single steps of that path fail. Issue times come from a fake clock, so
 * whole documents can be compared as text. The last tests put a second store, or a writer that
 * gets killed, in the middle of a change.
 */
#include "cli/session/TokenSessionStore.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/FakeClock.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/RunMeanwhile.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::session {
namespace {

using cert::api::contract::scope::PkiScope;
using client::AuthTokenResponse;
using client::tls::origin::TlsOrigin;
using client::tls::origin::TlsOriginException;
using keldrow::testing::FakeClock;
using keldrow::testing::FaultyFileOperations;
using keldrow::testing::FileStep;
using keldrow::testing::listNames;
using keldrow::testing::permissionsOf;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;
using std::filesystem::perms;

const std::string pkiUrl = "https://pki.example";
const PkiScope defaults = PkiScope::defaults();
// Team and environment form the end of the stored key, so sessions of this scope are kept under
// the origin followed by |blue|prod.
const PkiScope prod("blue", "prod");

// The refresh token is derived from the access token, so a reader can tell whether both tokens of
// a session come from the same save.
AuthTokenResponse tokens(const std::string& access, std::int64_t expiresIn = 900) {
    AuthTokenResponse response;
    response.accessToken = util::SecretString(access);
    response.tokenType = "Bearer";
    response.expiresIn = expiresIn;
    response.refreshToken = util::SecretString("refresh-" + access);
    response.refreshExpiresIn = 3600;
    return response;
}

// Spells out one stored session exactly as the store writes it: no spaces, a fixed property order
// and the issue time last. It has to change together with tokens(), which supplies the same
// refresh token form, the token type and the 3600.
std::string member(const std::string& access, std::int64_t issuedAt, std::int64_t expiresIn = 900) {
    return R"({"accessToken":")" + access + R"(","refreshToken":"refresh-)" + access +
           R"(","tokenType":"Bearer","expiresIn":)" + std::to_string(expiresIn) +
           R"(,"refreshExpiresIn":3600,"passwordChangeRequired":false,"issuedAtEpochSeconds":)" +
           std::to_string(issuedAt) + "}";
}

class TokenSessionStoreTest : public ::testing::Test {
  protected:
    // The cli directory is not there at the start of a test, which makes it possible to see
    // whether a call created anything.
    std::filesystem::path file() const { return home / "cli" / "session.json"; }
    // The fixed name earlier versions staged through.
    std::filesystem::path temporary() const { return home / "cli" / "session.json.tmp"; }
    // What a run killed before its move leaves.
    std::filesystem::path staged() const { return home / "cli" / ".session.json.k1lled.tmp"; }
    // Changes lock the file through a sibling that stays.
    std::vector<std::string> lockOnly() const { return {".session.json.lock"}; }
    std::int64_t now() const { return clock.now().epochSecond(); }

    // The message of the util::StateError that `operation` must raise, and of its cause.
    static std::pair<std::string, std::string> failure(const std::function<void()>& operation) {
        // Only util::StateError is caught. Any other exception leaves this method and fails the
        // test, so an error of the wrong kind is not mistaken for the expected one.
        try {
            operation();
        } catch (const util::StateError& e) {
            std::string cause;
            try {
                // std::rethrow_exception must not be given a null pointer, so an error without a
                // cause leaves the cause text empty.
                if (const auto inner = util::causeOf(e)) {
                    std::rethrow_exception(inner);
                }
            } catch (const std::exception& c) {
                cause = c.what();
            }
            return {e.what(), cause};
        }
        // This text equals none of the expected messages, so an operation that succeeds where it
        // should fail shows up in the comparison.
        return {"<no failure>", ""};
    }

    TempDirectory home;
    FakeClock clock;
    FaultyFileOperations files;
    // Built from the three members above it, so it has to be declared after them.
    TokenSessionStore store{file(), clock, files};
};

TEST_F(TokenSessionStoreTest, WithoutAFileNothingIsStoredAndNothingIsCreated) {
    EXPECT_TRUE(store.loadAll().empty());
    EXPECT_FALSE(store.load(pkiUrl, defaults));
    // Clearing when nothing is stored must not create the lock file either, because that would
    // need the directory whose absence is checked below.
    store.clear(pkiUrl, defaults);
    store.clearAll();
    EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(TokenSessionStoreTest, WritesCompactMembersInSaveOrderAndReplacesInPlace) {
    store.save(pkiUrl, defaults, tokens("a1"));
    const std::int64_t first = now();
    clock.advance(std::chrono::seconds(31));
    // The overload that takes a ready origin writes the same form of key as the one that takes a
    // URL, and a new key goes to the end of the document.
    store.save(TlsOrigin::normalize(pkiUrl), prod, tokens("b1"));
    EXPECT_EQ(readFile(file()), "{\"https://pki.example:443|default|default\":" + member("a1", first) +
                                    ",\"https://pki.example:443|blue|prod\":" + member("b1", first + 31) +
                                    "}");

    clock.advance(std::chrono::seconds(5));
    // Another spelling of the same origin hits the first entry. The entry keeps its place at the
    // front although it is now the newest, and its issue time is 31 + 5 = 36 seconds after the
    // first save.
    store.save("https://PKI.example:443/", defaults, tokens("a2", 60));
    EXPECT_EQ(readFile(file()),
              "{\"https://pki.example:443|default|default\":" + member("a2", first + 36, 60) +
                  ",\"https://pki.example:443|blue|prod\":" + member("b1", first + 31) + "}");

    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 2u);
    // Sessions come back in the order of the file, not of their issue times.
    EXPECT_EQ(all[0].first.toString(), "https://pki.example:443|default|default");
    EXPECT_EQ(all[1].first.scope(), prod);
    const auto loaded = store.load(pkiUrl, prod);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->accessToken()->reveal(), "b1");
    EXPECT_EQ(loaded->issuedAtEpochSeconds(), first + 31);
}

TEST_F(TokenSessionStoreTest, StampsTheClientsTimeWhateverTheAnswerHolds) {
    AuthTokenResponse response = tokens("x");
    response.accessToken.reset();  // absent values are kept and written as null
    response.tokenType.reset();
    // The answer built by tokens() carries no issue time, so the one written comes from the
    // store's clock at this call.
    store.save(pkiUrl, defaults, response);
    EXPECT_EQ(
        readFile(file()),
        "{\"https://pki.example:443|default|default\":{\"accessToken\":null,\"refreshToken\":\"refresh-x\","
        "\"tokenType\":null,\"expiresIn\":900,\"refreshExpiresIn\":3600,\"passwordChangeRequired\":false,"
        "\"issuedAtEpochSeconds\":" +
            std::to_string(now()) + "}}");
}

TEST_F(TokenSessionStoreTest, EveryWriteMakesDirectoryAndFileOwnerOnly) {
    std::filesystem::create_directories(file().parent_path());
    // The directory exists before the store runs and is open to everybody, which shows that the
    // mode is also set on a directory the store did not create.
    std::filesystem::permissions(file().parent_path(),
                                 perms::owner_all | perms::group_all | perms::others_all);
    store.save(pkiUrl, defaults, tokens("a"));
    EXPECT_EQ(permissionsOf(file().parent_path()), perms::owner_all);
    EXPECT_EQ(permissionsOf(file()), perms::owner_read | perms::owner_write);

    // Loosened from 700 to 750 after a save. The next save brings it back, so the mode is set
    // again on a later write and not only on the first.
    std::filesystem::permissions(file().parent_path(),
                                 perms::owner_all | perms::group_read | perms::group_exec);
    store.save(pkiUrl, prod, tokens("b"));
    EXPECT_EQ(permissionsOf(file().parent_path()), perms::owner_all);
    EXPECT_EQ(permissionsOf(file()), perms::owner_read | perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(TokenSessionStoreTest, PermissionStepsThatFailAreSkipped) {
    // A refused mode change does not stop the save, unlike refused moves, which end it with an
    // error in a later test.
    files.failAt(FileStep::SET_PERMISSIONS);
    store.save(pkiUrl, defaults, tokens("a"));
    EXPECT_TRUE(store.load(pkiUrl, defaults));
}

TEST_F(TokenSessionStoreTest, ClearingTheLastSessionRemovesTheFileInsteadOfWritingAnEmptyObject) {
    store.save(pkiUrl, defaults, tokens("a"));
    store.save(pkiUrl, prod, tokens("b"));
    store.clear(pkiUrl, prod);
    EXPECT_EQ(readFile(file()), "{\"https://pki.example:443|default|default\":" + member("a", now()) + "}");

    writeFile(temporary(), "left over");
    writeFile(staged(), "left over");
    // With its last session gone the file is removed, and both kinds of leftover go with it. Only
    // the lock file may remain.
    store.clear(TlsOrigin::normalize(pkiUrl), defaults);
    EXPECT_EQ(listNames(file().parent_path()), lockOnly());
}

TEST_F(TokenSessionStoreTest, ClearOfAnUnknownKeyLeavesTheFileUntouched) {
    store.save(pkiUrl, defaults, tokens("a"));
    // With these two steps set to fail, a clear that wrote or removed anything would raise an
    // error. Both calls pass because a key that is not stored leads to neither step.
    files.failAt(FileStep::WRITE);
    files.failAt(FileStep::REMOVE);
    store.clear(pkiUrl, prod);
    store.clear("https://other.example", defaults);
    EXPECT_TRUE(store.load(pkiUrl, defaults));
}

TEST_F(TokenSessionStoreTest, ClearAllRemovesFileAndTemporaryWithoutReadingThem) {
    // This content would make any read of the sessions fail, so clearAll can only succeed if it
    // does not parse the file first.
    writeFile(file(), "not json");
    writeFile(temporary(), "half");
    writeFile(staged(), "half");
    // Names a write never stages through stay.
    writeFile(home / "cli" / ".session.json.other", "kept");
    store.clearAll();
    EXPECT_EQ(listNames(file().parent_path()),
              (std::vector<std::string>{".session.json.lock", ".session.json.other"}));
    std::filesystem::remove(home / "cli" / ".session.json.other");

    writeFile(file(), "{}");
    files.failAt(FileStep::REMOVE);
    EXPECT_EQ(failure([&] { store.clearAll(); }).first, "Unable to clear token sessions");

    // A killed run's staged tokens that cannot go: the sessions are not cleared.
    files.heal();
    writeFile(staged(), "tokens");
    files.beforeStep = [&](FileStep step, const std::filesystem::path& path) {
        // Only the staged file refuses to go; the sessions file itself can be removed. The call
        // still has to fail, because tokens would remain in the directory.
        if (step == FileStep::REMOVE && path == staged()) {
            throw std::filesystem::filesystem_error("refused", path,
                                                    std::make_error_code(std::errc::permission_denied));
        }
    };
    EXPECT_EQ(failure([&] { store.clearAll(); }).first, "Unable to clear token sessions");
    files.beforeStep = nullptr;
}

TEST_F(TokenSessionStoreTest, ReadRulesForEmptyNullAndIncompleteDocuments) {
    // The canonical key, with its JSON quotes, is 41 characters long. Further down, the same
    // origin without its port and a key without its third part are refused, and so is a key that
    // appears twice, where a plain JSON parse would often keep just one of the two entries.
    const std::string key = "\"https://pki.example:443|default|default\"";
    // The parser reports the end of input one byte past the last character. For the token cut
    // short the text has 1 + 41 + 1 + 1 + 13 + 1 + 1 + 16 = 75 bytes, hence byte 76. The number
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    const struct {
        std::string text;
        std::string cause;  // empty: readable
    } cases[] = {
        {"{}", ""},
        {" { } \n", ""},
        {"null", "Token session store is empty"},
        {"", "<parser>"},
        {"{",
         "Malformed JSON at byte 2: syntax error while parsing object key - unexpected end of input; "
         "expected string literal"},
        // A file cut inside a token: the cause names where, never the token.
        {"{" + key + ":{\"accessToken\":\"eyU8hFOsVbGBD0Rj",
         "Malformed JSON at byte 76: syntax error while parsing value - invalid string: missing closing "
         "quote"},
        {"[]", "Invalid JSON at $: expected an object"},
        {"{" + key + ":null}", "Token session store contains duplicate or incomplete scope entries"},
        {"{" + key + ":{}," + key + ":{}}",
         "Token session store contains duplicate or incomplete scope entries"},
        {"{\"https://pki.example|default|default\":{}}", "Session key is not canonical"},
        {"{\"https://pki.example:443|default\":{}}",
         "Session key must contain origin, team, and environment"},
        {"{" + key + ":[]}", "Invalid JSON at https://pki.example:443|default|default: expected an object"},
        {"{" + key + ":{\"expiresIn\":\"900\"}}",
         "Invalid JSON at https://pki.example:443|default|default.expiresIn: expected a 64-bit integer"},
        {"{" + key + ":{\"expiresIn\":1.5}}",
         "Invalid JSON at https://pki.example:443|default|default.expiresIn: expected a 64-bit integer"},
        {"{" + key + ":{\"expiresIn\":9223372036854775808}}",
         "Invalid JSON at https://pki.example:443|default|default.expiresIn: expected a 64-bit integer"},
        {"{" + key + ":{\"accessToken\":7}}",
         "Invalid JSON at https://pki.example:443|default|default.accessToken: expected a string"},
        {"{" + key + ":{\"passwordChangeRequired\":\"yes\"}}",
         "Invalid JSON at https://pki.example:443|default|default.passwordChangeRequired: expected true or "
         "false"},
    };
    for (const auto& c : cases) {
        writeFile(file(), c.text);
        if (c.cause.empty()) {
            EXPECT_TRUE(store.loadAll().empty()) << c.text;
            continue;
        }
        const auto [message, cause] = failure([&] { store.loadAll(); });
        EXPECT_EQ(message, "Unable to read token sessions") << c.text;
        // For the empty file only the presence of a cause is checked, not its wording.
        if (c.cause != "<parser>") {
            EXPECT_EQ(cause, c.cause) << c.text;
        } else {
            EXPECT_FALSE(cause.empty()) << c.text;
        }
    }
}

TEST_F(TokenSessionStoreTest, MissingPropertiesReadAsZeroAndUnknownOnesVanishAtTheNextWrite) {
    writeFile(file(), R"({"https://pki.example:443|default|default":{"accessToken":"a","extra":{"x":1},)"
                      R"("expiresIn":null},"https://pki.example:443|blue|prod":)" +
                          member("b", 7) + "}");
    const auto session = store.load(pkiUrl, defaults);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accessToken()->reveal(), "a");
    EXPECT_FALSE(session->refreshToken());
    EXPECT_EQ(session->expiresIn(), 0);
    // Lifetime and issue time both read as 0, so the session counts as expired even when asked
    // with 0.
    EXPECT_TRUE(session->isAccessTokenExpired(0));
    EXPECT_FALSE(session->passwordChangeRequired());

    // Saving one scope rewrites the whole document, so the other session changes on disk too:
    // extra is dropped, and what was missing is written out as null, 0 or false.
    store.save(pkiUrl, prod, tokens("b2"));
    EXPECT_EQ(readFile(file()),
              "{\"https://pki.example:443|default|default\":{\"accessToken\":\"a\",\"refreshToken\":null,"
              "\"tokenType\":null,\"expiresIn\":0,\"refreshExpiresIn\":0,\"passwordChangeRequired\":false,"
              "\"issuedAtEpochSeconds\":0},\"https://pki.example:443|blue|prod\":" +
                  member("b2", now()) + "}");
}

TEST_F(TokenSessionStoreTest, AnUnreadableFileBlocksSaveAndClear) {
    // The key lacks the port and is therefore not canonical. One such key makes the whole document
    // unreadable, which is why loading a different scope fails below as well.
    const std::string unreadable = "{\"https://pki.example|default|default\":{}}";
    writeFile(file(), unreadable);
    EXPECT_EQ(failure([&] { store.save(pkiUrl, defaults, tokens("a")); }).first,
              "Unable to read token sessions");
    EXPECT_EQ(failure([&] { store.clear(pkiUrl, defaults); }).first, "Unable to read token sessions");
    EXPECT_EQ(failure([&] { store.load(pkiUrl, prod); }).first, "Unable to read token sessions");
    // A save or clear that went ahead would replace content it could not understand, so the bytes
    // have to be the same as before.
    EXPECT_EQ(readFile(file()), unreadable);
    EXPECT_FALSE(std::filesystem::exists(temporary()));

    writeFile(file(), "{}");
    // Here the content is good and the read itself fails. Callers see the same message as for a
    // document that cannot be parsed.
    files.failAt(FileStep::READ);
    EXPECT_EQ(failure([&] { store.loadAll(); }).first, "Unable to read token sessions");
}

TEST_F(TokenSessionStoreTest, AProcessKilledBeforeTheMoveLeavesTheOldFileReadable) {
    store.save(pkiUrl, defaults, tokens("old"));
    const std::string before = readFile(file());
    // Both moves refused: what a kill between the temporary file and the move leaves.
    files.failAt(FileStep::MOVE_ATOMICALLY);
    // Refusing the atomic move alone would not stop the save, because the store then falls back to
    // this one.
    files.failAt(FileStep::MOVE_REPLACING);
    const auto [message, cause] = failure([&] { store.save(pkiUrl, defaults, tokens("new")); });
    EXPECT_EQ(message, "Unable to persist token sessions");
    EXPECT_FALSE(cause.empty());
    EXPECT_EQ(readFile(file()), before);
    // The failed write's own temporary file is gone; a kill would leave it under its fresh name.
    EXPECT_EQ(listNames(file().parent_path()),
              (std::vector<std::string>{".session.json.lock", "session.json"}));

    // Lifts the refused moves so that the save below can finish.
    files.heal();
    writeFile(staged(), "left by a killed run");
    // A load takes the sessions from the real file and pays no attention to the staged one, which
    // is not even JSON here.
    EXPECT_EQ(store.load(pkiUrl, defaults)->accessToken()->reveal(), "old");
    store.save(pkiUrl, defaults, tokens("new"));
    EXPECT_EQ(store.load(pkiUrl, defaults)->accessToken()->reveal(), "new");
    // Found under the lock, the killed run's staging file goes with its tokens.
    EXPECT_FALSE(std::filesystem::exists(staged()));
}

TEST_F(TokenSessionStoreTest, FallsBackToAPlainMoveWhenTheAtomicOneIsRefused) {
    files.failAt(FileStep::MOVE_ATOMICALLY);
    store.save(pkiUrl, defaults, tokens("a"));
    // Each write stages under a fresh name, so the path is taken from the recorded temporaries
    // instead of being spelled out.
    EXPECT_TRUE(files.took("move-replacing " + files.temporaries().back().string()));
    EXPECT_EQ(store.load(pkiUrl, defaults)->accessToken()->reveal(), "a");
}

TEST_F(TokenSessionStoreTest, RefusesAnAbsentAnswerScopeOrBadBaseUrlBeforeReading) {
    // Reading this content would raise a util::StateError too, the same type as for an absent
    // answer. The type alone therefore proves nothing about the order, and the check that no read
    // took place is what settles it.
    writeFile(file(), "null");
    EXPECT_THROW(store.save(pkiUrl, defaults, std::nullopt), util::StateError);
    EXPECT_FALSE(files.took("read"));
    try {
        store.load(TlsOrigin::normalize(pkiUrl), std::nullopt);
        FAIL();
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Session scope is required");
    }
    // Plain http is refused for this host, while the path test below gets an answer for http on
    // localhost.
    EXPECT_THROW(store.load("http://pki.example", defaults), TlsOriginException);
    EXPECT_THROW(store.sessionPathText("ftp://pki.example", defaults), TlsOriginException);
    EXPECT_THROW(store.sessionPathText(pkiUrl, std::nullopt), util::ArgumentError);
}

TEST(TokenSessionStorePathTest, PathTextIsAbsoluteAndSharedByEveryScope) {
    TempDirectory directory;
    // The store is given a relative path, so the working directory decides the result. The
    // expected text is built from current_path() after the change, which avoids a mismatch if the
    // temporary directory is reached through a symbolic link.
    keldrow::testing::WorkingDirectory here(directory.path());
    FakeClock clock;
    const TokenSessionStore store("home/session.json", clock);
    const std::string expected = (std::filesystem::current_path() / "home" / "session.json").string();
    EXPECT_EQ(store.sessionPathText("https://pki.example", PkiScope::defaults()), expected);
    EXPECT_EQ(store.sessionPathText("http://localhost:8080", PkiScope("aa", "bb")), expected);
}

// Another run stores or clears a session while this one is between its read
// and its replace: each waits for the other's lock, so both changes stay.
TEST_F(TokenSessionStoreTest, AChangeOfAnotherRunMeanwhileIsKept) {
    using Change = std::function<void(TokenSessionStore&)>;
    // One interleaving: change runs on the fixture's store, otherChange on a second store over the
    // same file, and stored lists the sessions that must exist when both are done.
    struct Case {
        const char* name;
        Change change;
        Change otherChange;
        std::vector<std::pair<PkiScope, std::string>> stored;
    };
    const PkiScope test("green", "test");
    // Each case starts with old under defaults and kept under prod. In the second, a save that had
    // read the file before the other run's clear and then replaced it would bring kept back; in
    // the third, a clear working from a stale read would drop theirs.
    const std::vector<Case> cases = {
        {"two saves",
         [](TokenSessionStore& s) { s.save(pkiUrl, defaults, tokens("mine")); },
         [&](TokenSessionStore& s) { s.save(pkiUrl, test, tokens("theirs")); },
         {{defaults, "mine"}, {prod, "kept"}, {test, "theirs"}}},
        {"a save and a clear",
         [](TokenSessionStore& s) { s.save(pkiUrl, defaults, tokens("mine")); },
         [](TokenSessionStore& s) { s.clear(pkiUrl, prod); },
         {{defaults, "mine"}}},
        {"a clear and a save",
         [](TokenSessionStore& s) { s.clear(pkiUrl, prod); },
         [&](TokenSessionStore& s) { s.save(pkiUrl, test, tokens("theirs")); },
         {{defaults, "old"}, {test, "theirs"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting state is set up through separate stores, so none of these steps pass
        // through the fixture's file operations, which the interleaved run uses.
        TokenSessionStore(file(), clock).clearAll();
        TokenSessionStore(file(), clock).save(pkiUrl, defaults, tokens("old"));
        TokenSessionStore(file(), clock).save(pkiUrl, prod, tokens("kept"));
        FaultyFileOperations otherFiles;
        TokenSessionStore otherStore(file(), clock, otherFiles);
        keldrow::testing::changeWhileAnotherRuns(
            files, [&] { c.change(store); }, otherFiles, [&] { c.otherChange(otherStore); });

        const auto sessions = TokenSessionStore(file(), clock).loadAll();
        // The count catches a session that should have been cleared but came back; the loop below
        // catches one that was lost or holds the wrong token.
        ASSERT_EQ(sessions.size(), c.stored.size());
        for (const auto& [scope, token] : c.stored) {
            const auto session = TokenSessionStore(file(), clock).load(pkiUrl, scope);
            ASSERT_TRUE(session) << scope.team();
            EXPECT_EQ(session->accessToken()->reveal(), token);
        }
    }
}

TEST_F(TokenSessionStoreTest, AKillDuringASaveLeavesTheOldSessionsOrTheNewAndTheNextRunWorks) {
    // Large tokens so that a kill often lands inside the write itself.
    const std::string padding(96 * 1024, 'p');
    auto access = [&](std::uint64_t round) { return "round" + std::to_string(round) + "-" + padding; };
    store.save(pkiUrl, prod, tokens("kept"));
    // Round 0 is stored before any kill, so the check below finds a complete token of the expected
    // shape even if the first writer dies before its move.
    store.save(pkiUrl, defaults, tokens(access(0)));

    const int killed = keldrow::testing::killWhileWriting(
        150,
        [&](std::uint64_t round) {
            // A new store in each round carries nothing over in memory and has to work with
            // whatever an earlier killed run left on disk.
            TokenSessionStore writer(file(), clock);
            writer.save(pkiUrl, defaults, tokens(access(round)));
        },
        [&] {
            TokenSessionStore reader(file(), clock);
            const auto kept = reader.load(pkiUrl, prod);
            // ASSERT leaves only this lambda, not the whole test, but it keeps the lines below
            // from reading an empty result.
            ASSERT_TRUE(kept) << "a crash lost the other session";
            EXPECT_EQ(kept->accessToken()->reveal(), "kept");
            const auto current = reader.load(pkiUrl, defaults);
            ASSERT_TRUE(current) << "a crash lost the session being rewritten";
            const std::string token = current->accessToken()->reveal();
            // The old token and the new one both have this shape, so either is accepted. A token
            // cut short would lose the end of the padding and fail.
            EXPECT_TRUE(token.starts_with("round") && token.ends_with("-" + padding));
            // Both tokens have to come from the same round; a mix of the old and the new session
            // would fail here.
            EXPECT_EQ(current->refreshToken()->reveal(), "refresh-" + token);
        });
    // If too few writers were killed, the checks above would have shown little, so the test then
    // fails instead of passing for no reason.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    // Goes on from the state the last round left, including any lock or staging file, and has to
    // save and load as usual without losing the other scope's session.
    TokenSessionStore next(file(), clock);
    next.save(pkiUrl, defaults, tokens("after"));
    EXPECT_EQ(next.load(pkiUrl, defaults)->accessToken()->reveal(), "after");
    EXPECT_EQ(next.load(pkiUrl, prod)->accessToken()->reveal(), "kept");
}

}  // namespace
}  // namespace keldrow::cli::session
