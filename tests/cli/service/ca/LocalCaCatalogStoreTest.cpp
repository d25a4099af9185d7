/*
 * Pins down the text of the JSON catalog of local certificate authorities, and how it is read,
 * changed and replaced on disk. The static render and decode calls are checked on plain strings;
 * load, list, findByName, upsert and removeByName run against catalog.json in a fresh temporary
 * directory. A change reads the old catalog before it writes the new one, so damaged text or a
 * link in its place stops the change with the old content intact. The later tests inject failing
 * file steps and kill a writing process, then look for either the whole old catalog or the whole
 * new one.
 */
#include "cli/service/ca/LocalCaCatalogStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/FailureMessage.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::scope::PkiScope;
using model::ca::LocalCaCatalog;
using model::ca::LocalCaProvenance;
using model::ca::LocalCaRecord;
using testing::TempDirectory;
using util::Json;

// Builds a record that differs from its siblings just in name, verifier and certificate path. The
// id is the same for each record made here, so a test that must tell two of them apart by id has
// to edit it. Passing nullopt as the name gives a record without one, which is not the same as an
// empty name.
LocalCaRecord record(std::optional<std::string> name,
                     std::optional<std::string> verifier = std::string("pbkdf2-sha256$210000$s$k"),
                     std::optional<std::string> certificatePath = std::string("/ca/root/root-ca-cert.pem")) {
    return LocalCaRecord(std::string("7f3c9a4e-2b1d-4c8e-9f0a-1b2c3d4e5f60"), std::move(name),
                         std::string("https://pki.example:443"), PkiScope::defaults(),
                         std::string("ecdsa-p256"), std::move(certificatePath),
                         std::string("/ca/root/root-ca-key-encrypted.pem"), std::string("CN=root"),
                         std::string(64, 'a'), std::string("2026-01-05T09:30:12.345Z"), std::move(verifier),
                         LocalCaProvenance::LOCAL_CREATED);
}

// Reduces records to their names in catalog order. A missing name becomes a visible marker, so it
// can be told from an empty string and its place in the order can be compared.
std::vector<std::string> names(const std::vector<LocalCaRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.name().value_or("<absent>"));
    }
    return out;
}

using testing::messageOf;

TEST(LocalCaCatalogStoreTest, WritesTheExactLayout) {
    // The text stops right after the opening brace of the second record, because it is compared as
    // a prefix. The second record's fields are covered by the round trip at the end of the test.
    const std::string expected =
        "{\n"
        "  \"certificateAuthorities\" : [ {\n"
        "    \"id\" : \"7f3c9a4e-2b1d-4c8e-9f0a-1b2c3d4e5f60\",\n"
        "    \"name\" : \"corp-root\",\n"
        "    \"origin\" : \"https://pki.example:443\",\n"
        "    \"scope\" : {\n"
        "      \"team\" : \"default\",\n"
        "      \"environment\" : \"default\"\n"
        "    },\n"
        "    \"algorithm\" : \"ecdsa-p256\",\n"
        "    \"certificatePath\" : \"C:\\\\ca\\\\r\\u00e9\\\\root-ca-cert.pem\",\n"
        "    \"privateKeyPath\" : \"/ca/root/root-ca-key-encrypted.pem\",\n"
        "    \"subjectDn\" : \"CN=root\",\n"
        "    \"fingerprintSha256\" : \"" +
        std::string(64, 'a') +
        "\",\n"
        "    \"createdAtUtc\" : \"2026-01-05T09:30:12.345Z\",\n"
        "    \"passphraseVerifier\" : null,\n"
        "    \"provenance\" : \"LOCAL_CREATED\"\n"
        "  }, {\n";
    // Windows path with its backslashes doubled; a non-ASCII character as it is.
    const auto first = record("corp-root", std::nullopt, std::string("C:\\ca\\r\u00e9\\root-ca-cert.pem"));
    const std::string text = LocalCaCatalogStore::render(LocalCaCatalog({{first, record("other")}}));
    // The literal holds the accent as a six-character JSON escape. Swapping those six characters
    // for the character's own bytes states that the store writes it unescaped.
    std::string withAccent = expected;
    withAccent.replace(withAccent.find("\\u00e9"), 6, "\u00e9");
    EXPECT_EQ(text.substr(0, withAccent.size()), withAccent);
    // Eight characters are a line break, two spaces, a brace, a space, a bracket, a line break and
    // the last brace. The text therefore ends without a trailing newline.
    EXPECT_EQ(text.substr(text.size() - 8), "\n  } ]\n}");
    // An empty array keeps one space between its brackets, which differs from the usual compact
    // form.
    EXPECT_EQ(LocalCaCatalogStore::render(LocalCaCatalog::empty()),
              "{\n  \"certificateAuthorities\" : [ ]\n}");
    // Reading back the same text must give an equal catalog, including the verifier that was
    // written as null.
    EXPECT_EQ(LocalCaCatalogStore::decode(text), LocalCaCatalog({{first, record("other")}}));
}

TEST(LocalCaCatalogStoreTest, EscapesControlCharactersOnly) {
    // The literal is split after \x01 because a hex escape takes in each hex digit that follows,
    // and the next letter, d, is one. Joined together, the name would hold a different character.
    const auto text =
        LocalCaCatalogStore::render(LocalCaCatalog({{record(std::string("a\"b\\c\t\x01"
                                                                        "d/\u00e9"))}}));
    // The tab takes its short form and 0x01 the four-digit one, while the slash and the accented
    // letter pass through unchanged.
    EXPECT_NE(text.find("\"name\" : \"a\\\"b\\\\c\\t\\u0001d/\u00e9\""), std::string::npos) << text;
}

TEST(LocalCaCatalogStoreTest, ReadsWhatItWroteAndNothingWhenNoFile) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    const auto scope = dir / "scope";
    // A missing directory reads as an empty catalog, and reading must not create it.
    EXPECT_TRUE(store.load(scope).certificateAuthorities().empty());
    EXPECT_FALSE(store.findByName(scope, "x").has_value());
    EXPECT_FALSE(std::filesystem::exists(scope));

    // Removing a name that is not there is no error, and it still writes. Here that creates the
    // directory and a catalog with an empty list.
    store.removeByName(scope, "nothing");
    EXPECT_EQ(testing::readFile(scope / "catalog.json"), "{\n  \"certificateAuthorities\" : [ ]\n}");

    // The upsert has to start from the empty catalog just written and leave exactly one record in
    // it.
    store.upsert(scope, record("corp-root"));
    EXPECT_EQ(store.list(scope), std::vector<LocalCaRecord>{record("corp-root")});
    EXPECT_EQ(testing::readFile(scope / "catalog.json"),
              LocalCaCatalogStore::render(LocalCaCatalog({{record("corp-root")}})));
}

TEST(LocalCaCatalogStoreTest, MatchesNamesIgnoringCaseAndSortsOrdinally) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    store.upsert(dir.path(), record("Corp-Root"));
    // The names differ in case alone, so this replaces the first record instead of adding one. The
    // new spelling and the new verifier both win.
    store.upsert(dir.path(), record("corp-root", std::string("v2")));
    ASSERT_EQ(names(store.list(dir.path())), std::vector<std::string>{"corp-root"});
    EXPECT_EQ(store.findByName(dir.path(), "CORP-ROOT")->passphraseVerifier(), "v2");

    // Inserted out of order on purpose, so the order seen below must come from the store's
    // sorting.
    for (const char* name : {"b", "a", "C"}) {
        store.upsert(dir.path(), record(name));
    }
    // Sorting compares code units although matching ignores case: C is 0x43 and a is 0x61, so the
    // capital comes first.
    EXPECT_EQ(names(store.list(dir.path())), (std::vector<std::string>{"C", "a", "b", "corp-root"}));
    store.removeByName(dir.path(), "A");
    EXPECT_EQ(names(store.list(dir.path())), (std::vector<std::string>{"C", "b", "corp-root"}));
}

TEST(LocalCaCatalogStoreTest, SortsByUtf16UnitsNotCodePoints) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    // U+FF21 sorts after a supplementary character in code points, before it in
    // UTF-16 units (a surrogate pair starts at 0xD800).
    store.upsert(dir.path(), record("\uFF21"));
    // U+1F600 is the pair 0xD83D 0xDE00. Its first unit is below 0xFF21, so it is listed first
    // although it was added last; a sort on the UTF-8 bytes would give the reverse.
    store.upsert(dir.path(), record("\U0001F600"));
    EXPECT_EQ(names(store.list(dir.path())), (std::vector<std::string>{"\U0001F600", "\uFF21"}));
}

TEST(LocalCaCatalogStoreTest, HandEditedDuplicatesAndUnknownKeys) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    // Two names that differ in case cannot both be put in through upsert, which would replace the
    // first. Rendering the catalog directly and editing the JSON gets around that.
    Json first = Json::parse(LocalCaCatalogStore::render(LocalCaCatalog({{record("x"), record("X")}})));
    first["certificateAuthorities"][0]["extra"] = "dropped";
    // Unknown keys are tolerated at three levels: in the scope, in the record and at the top.
    first["certificateAuthorities"][0]["scope"]["extra"] = 1;
    first["certificateAuthorities"][1]["id"] = "second";
    first["unknown"] = true;
    // A null element is skipped on reading, which is why the list below holds two records and not
    // three.
    first["certificateAuthorities"].push_back(nullptr);
    testing::writeFile(dir / "catalog.json", first.dump());

    // With duplicates the earlier entry wins: it still has the helper's id, while the later one
    // was renamed to second.
    EXPECT_EQ(store.findByName(dir.path(), "x")->id(), "7f3c9a4e-2b1d-4c8e-9f0a-1b2c3d4e5f60");
    EXPECT_EQ(store.list(dir.path()).size(), 2u);
    // Removal takes out both duplicates, not just the one that findByName returns. The rewritten
    // text also shows that the unknown top-level key is not carried over.
    store.removeByName(dir.path(), "x");
    EXPECT_EQ(testing::readFile(dir / "catalog.json"), "{\n  \"certificateAuthorities\" : [ ]\n}");
}

TEST(LocalCaCatalogStoreTest, RecordWithoutNameMatchesNothingAndSurvives) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    testing::writeFile(dir / "catalog.json",
                       LocalCaCatalogStore::render(LocalCaCatalog({{record(std::nullopt), record("b")}})));
    // An absent name is not treated as an empty one, so searching for the empty string finds
    // nothing.
    EXPECT_FALSE(store.findByName(dir.path(), "").has_value());
    // The upsert rewrites the catalog, and the nameless record must come through that and sort
    // ahead of the named ones.
    store.upsert(dir.path(), record("a"));
    EXPECT_EQ(names(store.list(dir.path())), (std::vector<std::string>{"<absent>", "a", "b"}));
}

TEST(LocalCaCatalogStoreTest, EmptyCatalogForms) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    // A missing list, a null list and an empty list mean the same. A bare null as the whole
    // document does not, and is refused in the next test.
    for (const char* text : {"{}", "{\"certificateAuthorities\":null}", "{\"certificateAuthorities\":[]}"}) {
        SCOPED_TRACE(text);
        testing::writeFile(dir / "catalog.json", text);
        EXPECT_TRUE(store.list(dir.path()).empty());
    }
}

TEST(LocalCaCatalogStoreTest, RefusesUnreadableFilesAndLeavesThemAlone) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    const std::string path = (dir / "catalog.json").string();
    Json noProvenance = Json::parse(LocalCaCatalogStore::render(LocalCaCatalog({{record("a")}})));
    // The copies are taken while the source is still intact. Erasing the provenance first would
    // put that damage into the other three as well, and they would no longer test their own fault.
    Json lowerProvenance = noProvenance;
    Json noOrigin = noProvenance;
    Json badScope = noProvenance;
    noProvenance["certificateAuthorities"][0].erase("provenance");
    // The provenance is matched with its case, so the lower-case spelling counts as damage.
    lowerProvenance["certificateAuthorities"][0]["provenance"] = "local_created";
    // A blank origin and a team with a space in it are well-formed JSON. They are refused because
    // of their values, yet with the same message as broken syntax.
    noOrigin["certificateAuthorities"][0]["origin"] = " ";
    badScope["certificateAuthorities"][0]["scope"]["team"] = "bad team";
    // The raw texts go from no content through a wrong top-level type and a cut-off object to a
    // list of the wrong type, a numeric name and a byte that is not valid UTF-8.
    const std::vector<std::string> damaged = {"",
                                              "null",
                                              "{",
                                              "[]",
                                              "{\"certificateAuthorities\":{}}",
                                              "{\"certificateAuthorities\":[{\"name\":1}]}",
                                              std::string("{\"a\":\"\xff\"}"),
                                              noProvenance.dump(),
                                              lowerProvenance.dump(),
                                              noOrigin.dump(),
                                              badScope.dump()};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        testing::writeFile(dir / "catalog.json", text);
        EXPECT_EQ(messageOf([&] { store.list(dir.path()); }), "Unable to read CA catalog: " + path);
        // Upsert must read before it writes. If it took damaged text for an empty catalog, it
        // would replace the user's file with a single record.
        EXPECT_EQ(messageOf([&] { store.upsert(dir.path(), record("b")); }),
                  "Unable to read CA catalog: " + path);
        EXPECT_EQ(testing::readFile(dir / "catalog.json"), text);
    }
}

TEST(LocalCaCatalogStoreTest, RefusesACatalogThatIsALink) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    const std::string path = (dir / "catalog.json").string();
    std::filesystem::create_symlink(dir / "missing.json", dir / "catalog.json");
    // A dangling link reads as no file, but is never written through.
    EXPECT_TRUE(store.list(dir.path()).empty());
    // The link leads nowhere, so a plain write through it could create the missing target. The
    // refusal has to come before that.
    EXPECT_EQ(messageOf([&] { store.upsert(dir.path(), record("a")); }),
              "Local CA catalog must not be a symbolic link: " + path);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.json"));

    testing::writeFile(dir / "real.json", "{}");
    // The old link is removed first because create_symlink fails when the path is already taken.
    // From here on the link has a real target, and then reading is refused too.
    std::filesystem::remove(dir / "catalog.json");
    std::filesystem::create_symlink(dir / "real.json", dir / "catalog.json");
    EXPECT_EQ(messageOf([&] { store.list(dir.path()); }),
              "Local CA catalog must not be a symbolic link: " + path);
    EXPECT_EQ(messageOf([&] { store.removeByName(dir.path(), "a"); }),
              "Local CA catalog must not be a symbolic link: " + path);
    // The target holds an empty object that would read as a valid catalog, so its unchanged text
    // shows that the removal did not rewrite it.
    EXPECT_EQ(testing::readFile(dir / "real.json"), "{}");
}

TEST(LocalCaCatalogStoreTest, WriteFailuresKeepTheOldFileAndCarryNoPath) {
    TempDirectory dir;
    testing::FaultyFileOperations files;
    const LocalCaCatalogStore store(files);
    store.upsert(dir.path(), record("a"));
    const std::string before = testing::readFile(dir / "catalog.json");
    using testing::FileStep;
    // The steps in one inner list fail together. The two kinds of move share a list so that
    // neither can stand in for the other and let the write succeed.
    for (const auto& steps :
         std::vector<std::vector<FileStep>>{{FileStep::WRITE_TEMPORARY},
                                            {FileStep::CREATE_DIRECTORIES},
                                            {FileStep::MOVE_ATOMICALLY, FileStep::MOVE_REPLACING}}) {
        // Failures set in the round before are lifted first, so that a round meets just the steps
        // in its own list.
        files.heal();
        for (const auto step : steps) {
            files.failAt(step);
        }
        try {
            store.upsert(dir.path(), record("b"));
            ADD_FAILURE() << "no failure";
        } catch (const util::StateError& e) {
            EXPECT_STREQ(e.what(), "Unable to write CA catalog");
            // The message leaves the path out, so the attached cause is where the detail of the
            // failure has to survive.
            EXPECT_NE(util::causeOf(e), nullptr);
        }
        EXPECT_EQ(testing::readFile(dir / "catalog.json"), before);
        // A temporary file left behind by the failed write would show up as a second name here.
        EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"catalog.json"});
    }
}

TEST(LocalCaCatalogStoreTest, KeepsDefaultPermissions) {
    TempDirectory dir;
    const LocalCaCatalogStore store;
    // The umask belongs to the whole process, so it is fixed for this one call and put back
    // straight after. With 022, a mode of 0666 becomes 0644 for the file and 0777 becomes 0755 for
    // the directory.
    const mode_t mask = ::umask(022);
    store.upsert(dir / "scope", record("a"));
    ::umask(mask);
    using std::filesystem::perms;
    EXPECT_EQ(testing::permissionsOf(dir / "scope" / "catalog.json"),
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    EXPECT_EQ(testing::permissionsOf(dir / "scope"), perms::owner_all | perms::group_read |
                                                         perms::group_exec | perms::others_read |
                                                         perms::others_exec);
}

TEST(LocalCaCatalogStoreTest, AKillDuringAWriteLeavesTheOldCatalogOrTheNewAndTheNextRunWorks) {
    TempDirectory dir;
    const std::filesystem::path directory = dir / "ca";
    // The long value makes the catalog large, which widens the time in which a kill can land
    // inside a write.
    const std::string padding(64 * 1024, 'c');
    // The round number stands at the front and the padding at the end, so a value cut short or
    // mixed from two writes can be recognised from its two ends.
    auto path = [&](std::uint64_t round) { return "/ca/round" + std::to_string(round) + "-" + padding; };
    const LocalCaCatalogStore store;
    // Both names exist before the first kill, so the check may demand both after any of them. The
    // record named kept is not touched by the writer.
    store.upsert(directory, record(std::string("kept")));
    store.upsert(directory, record(std::string("root"), std::nullopt, path(0)));

    // The first callback is the writer that gets killed, the second examines what it left on disk.
    const int killed = keldrow::testing::killWhileWriting(
        150,
        [&](std::uint64_t round) {
            LocalCaCatalogStore().upsert(directory, record(std::string("root"), std::nullopt, path(round)));
        },
        [&] {
            const LocalCaCatalogStore reader;
            EXPECT_EQ(names(reader.list(directory)), (std::vector<std::string>{"kept", "root"}));
            const auto root = reader.findByName(directory, "root");
            // The assertion guards the dereferences below it. It leaves this callback, not the
            // test.
            ASSERT_TRUE(root && root->certificatePath());
            EXPECT_TRUE(root->certificatePath()->starts_with("/ca/round") &&
                        root->certificatePath()->ends_with(padding));
        });
    // Without a lower bound on the kills that landed, the test could pass without having
    // interrupted anything.
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    // Whatever the last killed writer left in the directory must not block an ordinary write.
    store.upsert(directory, record(std::string("root"), std::nullopt, std::string("/after")));
    EXPECT_EQ(store.findByName(directory, "root")->certificatePath(), "/after");
    EXPECT_EQ(names(store.list(directory)), (std::vector<std::string>{"kept", "root"}));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
