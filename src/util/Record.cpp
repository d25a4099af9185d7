#include "util/Record.h"

#include <array>

namespace keldrow::util {

void wipeStrings(Json& json) {
    if (json.is_string()) {
        wipe(json.get_ref<std::string&>());
    } else if (json.is_array()) {
        for (auto& element : json) {
            wipeStrings(element);
        }
    } else if (json.is_object()) {
        for (auto& [key, value] : json.items()) {
            wipeStrings(value);
        }
    }
}

namespace {

// The names the parser gives the tokens it expected.
constexpr std::array<std::string_view, 15> tokenNames = {
    "true literal",
    "false literal",
    "null literal",
    "string literal",
    "number literal",
    "'['",
    "'{'",
    "']'",
    "'}'",
    "':'",
    "','",
    "end of input",
    "'[', '{', or a literal",
    "<parse error>",
    "<uninitialized>",
};

// What the parser said went wrong, in its own words only. Its message quotes the
// text it last read ("last read: '...'"), which may be a token or a password, so
// nothing of the message from that quote on is kept but a trailing
// "; expected <token>" whose token is one of the parser's own names.
std::string parseFailureMessage(const Json::exception& failure) {
    const auto* parseError = dynamic_cast<const Json::parse_error*>(&failure);
    if (parseError == nullptr) {
        // The other failures of a parse (a number out of range) quote the input as well.
        return failure.id == 406 ? "Malformed JSON: a number is out of range" : "Malformed JSON";
    }
    std::string out = "Malformed JSON at byte " + std::to_string(parseError->byte);
    std::string_view what = failure.what();
    const std::size_t header = what.find("] ");
    const std::size_t words = what.find(": ", header == std::string_view::npos ? 0 : header);
    if (words == std::string_view::npos) {
        return out;
    }
    std::string_view reason = what.substr(words + 2);
    const std::size_t quoted = reason.find("; last read: ");
    if (quoted != std::string_view::npos) {
        reason = reason.substr(0, quoted);
        for (const std::string_view name : tokenNames) {
            const std::string expected = "; expected " + std::string(name);
            if (what.ends_with(expected) && what.size() - expected.size() >= words + 2 + quoted) {
                return out + ": " + std::string(reason) + expected;
            }
        }
    }
    return out + ": " + std::string(reason);
}

}  // namespace

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonFormatError(parseFailureMessage(e));
    }
}

Json parseJson(std::string_view text, const Json::parser_callback_t& callback) {
    try {
        return Json::parse(text.begin(), text.end(), callback);
    } catch (const Json::exception& e) {
        throw JsonFormatError(parseFailureMessage(e));
    }
}

}  // namespace keldrow::util
