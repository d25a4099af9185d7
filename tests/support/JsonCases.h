#pragma once

// Tables of JSON answers for record tests: each case is decoded through the
// record kit and must be accepted, refused as malformed, or refused by the
// record's construction with an exact message.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/Record.h"

namespace keldrow::testing {

struct JsonCase {
    std::string name;
    std::string json;
    // Absent: accepted. Empty: refused by the JSON rules. Otherwise the exact
    // message with which the construction refuses it.
    std::optional<std::string> refusal;
};

inline const std::string invalid;  // refusal of a case that breaks the JSON rules

template <class T>
void expectDecoding(const std::vector<JsonCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            EXPECT_NO_THROW(util::readJsonText<T>(c.json));
            continue;
        }
        try {
            util::readJsonText<T>(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const util::JsonFormatError& e) {
            EXPECT_TRUE(c.refusal->empty()) << "refused by the JSON rules: " << e.what();
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), *c.refusal);
        }
    }
}

// `base` with `patch` merged in (RFC 7386: a null member removes it), as text.
inline std::string patched(const std::string& base, const std::string& patch) {
    util::Json json = util::parseJson(base);
    json.merge_patch(util::parseJson(patch));
    return json.dump();
}

// The record is written as `json` (compact, properties in field order) and reads
// back equal.
template <class T>
void expectWrites(const T& record, const std::string& json) {
    EXPECT_EQ(util::writeJson(record).dump(), json);
    EXPECT_EQ(util::readJsonText<T>(json), record);
}

}  // namespace keldrow::testing
