/*
 * Writes a JSON document as indented text by recursion over its values. prettyJson makes a Printer
 * for one document; its value method picks the layout by kind and comes back to itself through
 * object and array, each call appending to the same output string. Keys and string values both go
 * through jsonStringLiteral, which walks the text by code point.
 */
#include "util/JsonPrettyPrinter.h"

#include "util/Text.h"

namespace keldrow::util {

namespace {

class Printer {
  public:
    explicit Printer(std::string_view lineSeparator) : lineSeparator_(lineSeparator) {}

    void value(const Json& json, int level) {
        if (json.is_object()) {
            object(json, level);
        } else if (json.is_array()) {
            array(json, level);
        } else if (json.is_string()) {
            out += jsonStringLiteral(json.get_ref<const std::string&>());
        } else {
            out += json.dump();
        }
    }

    std::string out;

  private:
    void object(const Json& json, int level) {
        if (json.empty()) {
            out += "{ }";
            return;
        }
        out += "{";
        bool first = true;
        for (const auto& [key, member] : json.items()) {
            out += first ? "" : ",";
            first = false;
            newLine(level + 1);
            out += jsonStringLiteral(key);
            out += " : ";
            value(member, level + 1);
        }
        newLine(level);
        out += "}";
    }

    void array(const Json& json, int level) {
        if (json.empty()) {
            out += "[ ]";
            return;
        }
        out += "[ ";
        bool first = true;
        for (const auto& element : json) {
            out += first ? "" : ", ";
            first = false;
            // The level is passed on unchanged, so an object in an array indents as if it stood in
            // the array's place: in {"a":[{"b":1}]} the key a gets two spaces, b gets four, and
            // the inner closing brace two.
            value(element, level);
        }
        out += " ]";
    }

    void newLine(int level) {
        out += lineSeparator_;
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    }

    // Only a view: the separator's characters must outlive the printer.
    std::string_view lineSeparator_;
};

}  // namespace

std::string jsonStringLiteral(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t c = nextCodePoint(text, offset);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    // c is below 0x20 here, so the first digit is 0 or 1; U+001F gives 1 and F.
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    appendUtf8(out, c);
                }
        }
    }
    return out + "\"";
}

std::string prettyJson(const Json& document, std::string_view lineSeparator) {
    Printer printer(lineSeparator);
    printer.value(document, 0);
    // A returned member is not moved implicitly; without std::move the whole text would be copied.
    return std::move(printer.out);
}

}  // namespace keldrow::util
