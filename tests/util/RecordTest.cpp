/*
 * Checks the macros and templates that give plain structs a JSON form, a text form and a hash.
 * KELDROW_RECORD and KELDROW_ENUM list the members of a type once; readJson, writeJson, toText and
 * std::hash then work from that list, with the declared type of each field deciding what absence,
 * null or a wrong kind means. The types below combine those field kinds, and the tests send them
 * through reading, writing and printing. The last part covers the JSON parser itself, whose
 * messages must not reveal the input, and the wiping of strings.
 */
#include "util/Record.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace keldrow::util::record_test {

// RED comes first and so has the value 0, which is the colour of a value-initialised Sample.
enum class Colour { RED, DARK_BLUE };
KELDROW_ENUM(Colour, RED, DARK_BLUE)

struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
};
// The macro stands in the namespace of the type and names its fields in the order in which they
// are written out.
KELDROW_RECORD(Inner, name)

struct Sample {
    // Text and enumerations that are not optional must be present in the input; plain numbers,
    // flags and lists fall back to 0, false and empty.
    std::string id;
    // An optional field keeps absence visible: it reads as no value and is written as null.
    std::optional<std::string> note;
    std::int32_t count;
    std::optional<std::int64_t> total;
    bool active;
    Colour colour;
    std::vector<std::string> tags;
    std::optional<std::vector<Inner>> children;
    std::optional<Instant> createdAt;
    std::optional<Uuid> ref;
    // Written in clear as JSON but masked in the text form.
    std::optional<SecretString> password;
    bool operator==(const Sample&) const = default;
};
KELDROW_RECORD(Sample, id, note, count, total, active, colour, tags, children, createdAt, ref, password)

struct Checked {
    std::string name;
    // Runs after the fields are set, both on decoding and in makeRecord. The appended mark makes
    // the number of runs countable: x must become x!, whereas a second run would give x!!.
    void validate() {
        if (name.empty()) {
            // Reaches the caller as an ArgumentError, unlike faults in the JSON itself.
            throw ArgumentError("name must not be empty");
        }
        name += "!";
    }
    bool operator==(const Checked&) const = default;
};
KELDROW_RECORD(Checked, name)

struct Outer {
    // A nested type, to see which name the text form gives it.
    struct Part {
        std::optional<std::string> label;
        bool operator==(const Part&) const = default;
    };
    std::optional<Part> part;
    std::set<std::string> names;
    std::optional<std::set<std::string>> maybeNames;
    bool operator==(const Outer&) const = default;
};
KELDROW_RECORD(Outer::Part, label)
KELDROW_RECORD(Outer, part, names, maybeNames)

namespace {

TEST(RecordTest, ReadsAFullAnswer) {
    // The total does not fit into 32 bits, and the reference is given in capitals but printed in
    // lower case.
    const auto sample = readJsonText<Sample>(R"({
        "id": "a", "note": "n", "count": 3, "total": 9000000000, "active": true, "colour": "DARK_BLUE",
        "tags": ["x", "y"], "children": [{"name": "c"}], "createdAt": "2026-12-21T20:41:00Z",
        "ref": "0F8FAD5B-D9CB-469F-A165-70867728950E", "password": "s3cret"})");
    EXPECT_EQ(sample.count, 3);
    EXPECT_EQ(sample.total, 9000000000);
    EXPECT_EQ(sample.colour, Colour::DARK_BLUE);
    EXPECT_EQ(sample.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(sample.children->at(0).name, "c");
    EXPECT_EQ(sample.ref->toString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(sample.password->reveal(), "s3cret");
}

TEST(RecordTest, AbsentFieldsFollowTheirKind) {
    // Null is treated like a missing member here: count and tags are given as null and read as 0
    // and the empty list.
    const auto sample = readJsonText<Sample>(R"({"id": "a", "colour": "RED", "count": null, "tags": null})");
    EXPECT_FALSE(sample.note);
    EXPECT_EQ(sample.count, 0);
    EXPECT_FALSE(sample.total);
    EXPECT_FALSE(sample.active);
    EXPECT_TRUE(sample.tags.empty());
    EXPECT_FALSE(sample.children);
    EXPECT_FALSE(sample.createdAt);
}

TEST(RecordTest, RefusesInvalidAnswers) {
    // Each case has a single fault, so the other required members are present where they are not
    // the point. 2147483648 is one above the largest 32-bit value and -2147483649 one below the
    // smallest; neither may wrap around.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown member", R"({"id": "a", "colour": "RED", "extra": 1})"},
        {"missing required text", R"({"colour": "RED"})"},
        {"missing enum", R"({"id": "a"})"},
        {"enum of another case", R"({"id": "a", "colour": "red"})"},
        {"enum unknown", R"({"id": "a", "colour": "GREEN"})"},
        {"text as number", R"({"id": 1, "colour": "RED"})"},
        {"number as text", R"({"id": "a", "colour": "RED", "count": "3"})"},
        {"number as fraction", R"({"id": "a", "colour": "RED", "count": 1.5})"},
        {"int32 overflow", R"({"id": "a", "colour": "RED", "count": 2147483648})"},
        {"int32 underflow", R"({"id": "a", "colour": "RED", "count": -2147483649})"},
        {"flag as number", R"({"id": "a", "colour": "RED", "active": 1})"},
        {"list as object", R"({"id": "a", "colour": "RED", "tags": {}})"},
        {"nested unknown member", R"({"id": "a", "colour": "RED", "children": [{"name": "c", "x": 1}]})"},
        {"bad instant", R"({"id": "a", "colour": "RED", "createdAt": "yesterday"})"},
        {"bad uuid", R"({"id": "a", "colour": "RED", "ref": "abc"})"},
        {"not an object", R"([])"},
        {"malformed", R"({"id": )"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // The malformed instant counts as a format error as well, although Instant::parse on its
        // own reports an ArgumentError.
        EXPECT_THROW(readJsonText<Sample>(text), JsonFormatError);
    }
}

TEST(RecordTest, WritesFieldsInOrderWithNulls) {
    Sample sample{};
    sample.id = "a";
    sample.count = 2;
    sample.tags = {"t"};
    sample.password = SecretString("pw");
    // Empty optionals are written as null and not left out, so the set of members is the same for
    // every Sample. The password appears in clear, because this form is what gets sent.
    EXPECT_EQ(writeJson(sample).dump(),
              R"({"id":"a","note":null,"count":2,"total":null,"active":false,"colour":"RED","tags":["t"],)"
              R"("children":null,"createdAt":null,"ref":null,"password":"pw"})");
    // Holds only if null reads back as an empty optional and the secret survives unmasked.
    EXPECT_EQ(readJson<Sample>(writeJson(sample)), sample);
}

TEST(RecordTest, TextFormMasksSecrets) {
    Sample sample{};
    sample.id = "a";
    sample.children = std::vector<Inner>{{"c"}};
    sample.password = SecretString("pw");
    // The mask has a fixed width: two characters of password show as four stars, so its length is
    // not given away.
    EXPECT_EQ(toText(sample),
              "Sample[id=a, note=null, count=0, total=null, active=false, colour=RED, tags=[], "
              "children=[Inner[name=c]], createdAt=null, ref=null, password=****]");
}

TEST(RecordTest, ConstructionRunsOnDecodeAndOnMake) {
    EXPECT_EQ(readJsonText<Checked>(R"({"name": "x"})").name, "x!");
    // The empty name is valid JSON for the type; it is the type's own check that refuses it.
    EXPECT_THROW(readJsonText<Checked>(R"({"name": ""})"), ArgumentError);
    EXPECT_EQ(makeRecord<Checked>("y").name, "y!");
}

TEST(RecordTest, SetsFollowTheListRules) {
    const auto absent = readJsonText<Outer>("{}");
    EXPECT_TRUE(absent.names.empty());
    EXPECT_FALSE(absent.maybeNames);
    // For an optional set an explicit null equals an absent member, whereas an empty list, read
    // below, is a set that is present and empty.
    EXPECT_EQ(readJsonText<Outer>(R"({"maybeNames": null})"), absent);

    const auto read = readJsonText<Outer>(R"({"names": ["b", "a", "b"], "maybeNames": []})");
    // The repeated b is merged without an error, and the order of the input is lost: writing gives
    // a before b.
    EXPECT_EQ(read.names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(read.maybeNames, std::set<std::string>{});
    EXPECT_EQ(writeJson(read).dump(), R"({"part":null,"names":["a","b"],"maybeNames":[]})");
    EXPECT_EQ(toText(read), "Outer[part=null, names=[a, b], maybeNames=[]]");
    EXPECT_THROW(readJsonText<Outer>(R"({"names": "a"})"), JsonFormatError);
    EXPECT_THROW(readJsonText<Outer>(R"({"names": [1]})"), JsonFormatError);
}

TEST(RecordTest, NestedRecordsShowTheirSimpleName) {
    const auto outer = readJsonText<Outer>(R"({"part": {"label": "x"}})");
    // Shown as Part and not as Outer::Part, although it was registered under the qualified name.
    EXPECT_EQ(toText(outer), "Outer[part=Part[label=x], names=[], maybeNames=null]");
    EXPECT_THROW(readJsonText<Outer>(R"({"part": {"label": "x", "other": 1}})"), JsonFormatError);
}

TEST(RecordTest, EnumerationLookups) {
    EXPECT_EQ(enumValueOf<Colour>("DARK_BLUE"), Colour::DARK_BLUE);
    // Lookup is exact: no case folding, no trimming, no default for an empty name.
    for (const std::string_view name : {"dark_blue", "GREEN", "", " RED"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(enumValueOf<Colour>(name), ArgumentError);
    }
    try {
        enumValueOf<Colour>("GREEN");
    } catch (const ArgumentError& e) {
        // The message names the enumeration and quotes the rejected text.
        EXPECT_STREQ(e.what(), "No Colour constant named \"GREEN\"");
    }
    // Values come in the order in which the macro lists them.
    EXPECT_EQ(enumValues<Colour>(), (std::array<Colour, 2>{Colour::RED, Colour::DARK_BLUE}));
}

TEST(RecordTest, EqualRecordsHashAlike) {
    Sample a{};
    a.id = "a";
    a.children = std::vector<Inner>{{"c"}};
    a.ref = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    a.password = SecretString("pw");
    Sample b = a;
    // Equal records must hash alike or a hash set would keep both; the sample includes a nested
    // list, an identifier and a secret so that those kinds are hashed too.
    EXPECT_EQ(std::hash<Sample>()(a), std::hash<Sample>()(b));
    b.count = 1;
    EXPECT_NE(a, b);
    // The second a is recognised as a duplicate, b differs in its count, so two remain.
    const std::unordered_set<Sample> set = {a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace keldrow::util::record_test

namespace keldrow::util::record_test {
namespace {

// The inputs carry the marker s3cret in keys, values and broken tokens, as a parser's default
// message would quote the last text it read and so put a secret into a log.
TEST(RecordTest, AParseFailureSaysWhatWasExpectedAndWhereButNeverQuotesTheText) {
    // Positions count from 1 and may lie one past the end: the first text has 28 bytes and fails
    // at byte 29, and the empty text fails at byte 1. A number out of range is reported without a
    // position.
    const struct {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"cut inside a secret", R"({"refreshToken":"s3cret-half)",
         "Malformed JSON at byte 29: syntax error while parsing value - invalid string: missing closing "
         "quote"},
        {"cut after a key", R"({"s3cret-key":)",
         "Malformed JSON at byte 15: syntax error while parsing value - unexpected end of input; expected "
         "'[', "
         "'{', or a literal"},
        {"empty", "",
         "Malformed JSON at byte 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"open object", "{",
         "Malformed JSON at byte 2: syntax error while parsing object key - unexpected end "
         "of input; expected string literal"},
        {"bad literal", R"({"a":s3cretliteral})",
         "Malformed JSON at byte 6: syntax error while parsing value - invalid literal"},
        {"control character", "{\"a\":\"s3cret\x01\"}",
         "Malformed JSON at byte 13: syntax error while parsing value - invalid string: control character "
         "U+0001 (SOH) must be escaped to \\u0001"},
        {"text after the document", R"({} "s3cret")",
         "Malformed JSON at byte 11: syntax error while parsing value - unexpected string literal; expected "
         "end "
         "of input"},
        // A token that tries to pass its own words off as the parser's gets no further.
        {"forged expectation", R"({"a":"s3cret; expected end of input)",
         "Malformed JSON at byte 36: syntax error while parsing value - invalid string: missing closing "
         "quote"},
        {"number out of range", "[1e999]", "Malformed JSON: a number is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Getting past this call counts as a failure of its own, since the comparisons sit in
            // the handler and would otherwise be skipped.
            parseJson(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonFormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // Checked apart from the full message, so that an expected text edited by mistake
            // cannot let the marker through.
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
        // Accepts every element and so filters nothing; the parse with a callback must fail with
        // the same exception type as the one without.
        const Json::parser_callback_t keepAll = [](int, Json::parse_event_t, Json&) { return true; };
        EXPECT_THROW(parseJson(c.text, keepAll), JsonFormatError);
    }
}

TEST(RecordTest, WipesTheStringsOfATree) {
    Json json = parseJson(R"({"password":"s3cret","nested":[{"token":"t"}],"count":3})");
    // Works in place and at every depth: string values become empty, while keys, numbers and the
    // structure stay.
    wipeStrings(json);
    EXPECT_EQ(json.dump(), R"({"password":"","nested":[{"token":""}],"count":3})");
}

}  // namespace
}  // namespace keldrow::util::record_test
