#pragma once

// The record kit. One declaration per record drives its JSON reader and writer
// and its text form:
//
//     struct RoleResponse {
//         std::string code;
//         std::optional<std::string> description;
//         bool operator==(const RoleResponse&) const = default;
//     };
//     KELDROW_RECORD(RoleResponse, code, description)
//
// Reading follows the server-answer rules: a property the record lacks makes the
// answer invalid; a plain number or flag that is missing or null reads as 0 or
// false; an optional field that is missing or null stays absent; a list that is
// missing or null reads as empty (std::vector, std::set) or stays absent
// (std::optional<std::vector>, std::optional<std::set>); any other missing field
// makes the answer invalid. A record that needs a field to be present makes it
// optional and refuses the absence in its `validate()`, with its own message.
// List elements are values: a null element is refused unless the element type is
// optional.
// Wrong JSON kinds, out-of-range integers and unknown enum names are refused, and
// enums are read by their exact constant names. After reading, a record's
// `validate()` runs when it has one: that is the record's construction, and it
// may normalise fields or throw ArgumentError.
//
// Writing gives one property per field in field order, absent values as null; a
// set is written as an array. The text form is "Name[field=value, ...]", Name
// being the simple name (a nested record shows without its enclosing class), with
// absent values as "null" and SecretString fields masked. Records compare field
// by field (the struct defaults its ==), and std::hash combines their fields in
// order, h = 31 * h + hash(field).
//
// Enumerations: enumName(e), enumValueOf<E>(name) (exact, case-sensitive) and
// enumValues<E>() (declaration order).
//
// A member whose name ends in "_" (a private member of a class) is named without
// it. A type with its own rules specialises JsonCodec<T> with static `read` and
// `write`, and may give a `toString()` for its text form.

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/Errors.h"
#include "util/Instant.h"
#include "util/Secret.h"
#include "util/Uuid.h"

namespace keldrow::util {

using Json = nlohmann::ordered_json;

// A JSON document that a record refuses.
class JsonFormatError : public ArgumentError {
  public:
    using ArgumentError::ArgumentError;
};

template <class T>
struct JsonCodec;  // specialised by types with their own JSON rules

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept HasCodec = requires(const Json& j, const T& v) {
    { JsonCodec<T>::read(j) } -> std::convertible_to<T>;
    { JsonCodec<T>::write(v) } -> std::convertible_to<Json>;
};
template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && !std::is_union_v<T>;
template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept Validated = requires(T& t) {
    t.validate();
};
template <class T>
concept HasToString = requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
};
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_any_access>;

constexpr std::string_view fieldName(const char* name) {
    std::string_view n(name);
    return !n.empty() && n.back() == '_' ? n.substr(0, n.size() - 1) : n;
}

inline std::string at(std::string_view path, std::string_view field) {
    return path.empty() ? std::string(field) : std::string(path) + "." + std::string(field);
}

[[noreturn]] inline void fail(std::string_view path, std::string_view what) {
    throw JsonFormatError("Invalid JSON at " + (path.empty() ? std::string("$") : std::string(path)) + ": " +
                          std::string(what));
}

// Whether a field that is missing or null can still be read.
template <class T>
constexpr bool readsWhenAbsent() {
    return IsOptional<T>::value || IsVector<T>::value || IsSet<T>::value || IsStringMap<T>::value ||
           std::is_arithmetic_v<T> || std::is_same_v<T, Json>;
}

template <class T>
T absentValue() {
    if constexpr (std::is_same_v<T, Json>) {
        return Json();
    } else {
        return T{};
    }
}

// "Outer::Inner" -> "Inner": records and enumerations are shown by simple name.
constexpr std::string_view simpleName(std::string_view name) {
    const auto colon = name.rfind("::");
    return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

}  // namespace record_detail

template <class T>
T readJson(const Json& json, std::string_view path = {});

template <class T>
Json writeJson(const T& value);

template <class T>
std::string toText(const T& value);

namespace record_detail {

template <DescribedEnum E>
std::optional<E> findEnum(std::string_view name) {
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (name == d.name) {
            found = d.value;
        }
    });
    return found;
}

template <DescribedEnum E>
std::string_view enumName(E value) {
    std::string_view name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (d.value == value) {
            name = d.name;
        }
    });
    return name;
}

template <DescribedRecord T>
T readRecord(const Json& json, std::string_view path) {
    if (!json.is_object()) {
        fail(path, "expected an object");
    }
    for (const auto& item : json.items()) {
        const std::string& key = item.key();
        bool known = false;
        boost::mp11::mp_for_each<Members<T>>([&](auto d) { known = known || fieldName(d.name) == key; });
        if (!known) {
            fail(path, "unrecognized property \"" + key + "\"");
        }
    }
    T record{};
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        using Field = std::remove_cvref_t<decltype(record.*d.pointer)>;
        const std::string name(fieldName(d.name));
        const auto found = json.find(name);
        if (found == json.end() || found->is_null()) {
            if constexpr (readsWhenAbsent<Field>()) {
                record.*d.pointer = absentValue<Field>();
            } else {
                fail(at(path, name), "missing required property");
            }
        } else {
            record.*d.pointer = readJson<Field>(*found, at(path, name));
        }
    });
    if constexpr (Validated<T>) {
        record.validate();
    }
    return record;
}

}  // namespace record_detail

template <class T>
T readJson(const Json& json, std::string_view path) {
    using namespace record_detail;
    if constexpr (HasCodec<T>) {
        try {
            return JsonCodec<T>::read(json);
        } catch (const JsonFormatError&) {
            throw;
        } catch (const ArgumentError& e) {
            fail(path, e.what());
        }
    } else if constexpr (IsOptional<T>::value) {
        if (json.is_null()) {
            return std::nullopt;
        }
        return readJson<typename T::value_type>(json, path);
    } else if constexpr (IsVector<T>::value) {
        if (json.is_null()) {
            return T{};
        }
        if (!json.is_array()) {
            fail(path, "expected an array");
        }
        T out;
        out.reserve(json.size());
        std::size_t i = 0;
        for (const auto& element : json) {
            out.push_back(readJson<typename T::value_type>(
                element, std::string(path) + "[" + std::to_string(i++) + "]"));
        }
        return out;
    } else if constexpr (IsSet<T>::value) {
        if (json.is_null()) {
            return T{};
        }
        if (!json.is_array()) {
            fail(path, "expected an array");
        }
        T out;
        std::size_t i = 0;
        for (const auto& element : json) {
            out.insert(readJson<typename T::value_type>(element,
                                                        std::string(path) + "[" + std::to_string(i++) + "]"));
        }
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        if (!json.is_object()) {
            fail(path, "expected an object");
        }
        T out;
        for (const auto& [key, element] : json.items()) {
            out.emplace(key, readJson<typename T::mapped_type>(element, at(path, key)));
        }
        return out;
    } else if constexpr (std::is_same_v<T, Json>) {
        return json;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (json.is_null()) {
            return false;
        }
        if (!json.is_boolean()) {
            fail(path, "expected a boolean");
        }
        return json.get<bool>();
    } else if constexpr (Integer<T>) {
        if (json.is_null()) {
            return 0;
        }
        if (json.is_number_unsigned()) {
            const auto v = json.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                fail(path, "integer out of range");
            }
            return static_cast<T>(v);
        }
        if (json.is_number_integer()) {
            const auto v = json.get<std::int64_t>();
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (v > 0 &&
                 static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                fail(path, "integer out of range");
            }
            return static_cast<T>(v);
        }
        fail(path, "expected an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (json.is_null()) {
            return 0;
        }
        if (!json.is_number()) {
            fail(path, "expected a number");
        }
        return json.get<T>();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SecretString>) {
        if (!json.is_string()) {
            fail(path, "expected a string");
        }
        if constexpr (std::is_same_v<T, SecretString>) {
            return SecretString(json.get<std::string>());
        } else {
            return json.get<std::string>();
        }
    } else if constexpr (std::is_same_v<T, Instant> || std::is_same_v<T, Uuid>) {
        if (!json.is_string()) {
            fail(path, "expected a string");
        }
        try {
            return T::parse(json.get<std::string>());
        } catch (const ArgumentError& e) {
            fail(path, e.what());
        }
    } else if constexpr (DescribedEnum<T>) {
        if (!json.is_string()) {
            fail(path, "expected an enumeration name");
        }
        const auto text = json.get<std::string>();
        const std::optional<T> found = findEnum<T>(text);
        if (!found) {
            fail(path, "unknown enumeration name \"" + text + "\"");
        }
        return *found;
    } else if constexpr (DescribedRecord<T>) {
        return readRecord<T>(json, path);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <class T>
Json writeJson(const T& value) {
    using namespace record_detail;
    if constexpr (HasCodec<T>) {
        return JsonCodec<T>::write(value);
    } else if constexpr (IsOptional<T>::value) {
        return value ? writeJson(*value) : Json();
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        Json out = Json::array();
        for (const auto& element : value) {
            out.push_back(writeJson(element));
        }
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        Json out = Json::object();
        for (const auto& [key, element] : value) {
            out[key] = writeJson(element);
        }
        return out;
    } else if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, SecretString>) {
        return Json(value.reveal());
    } else if constexpr (std::is_same_v<T, Instant> || std::is_same_v<T, Uuid>) {
        return Json(value.toString());
    } else if constexpr (DescribedEnum<T>) {
        return Json(std::string(enumName(value)));
    } else if constexpr (DescribedRecord<T>) {
        Json out = Json::object();
        boost::mp11::mp_for_each<Members<T>>(
            [&](auto d) { out[std::string(fieldName(d.name))] = writeJson(value.*d.pointer); });
        return out;
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <class T>
std::string toText(const T& value) {
    using namespace record_detail;
    if constexpr (std::is_same_v<T, SecretString>) {
        return std::string(SecretString::mask);
    } else if constexpr (IsOptional<T>::value) {
        return value ? toText(*value) : "null";
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        std::string out = "[";
        bool first = true;
        for (const auto& element : value) {
            out += (first ? "" : ", ") + toText(element);
            first = false;
        }
        return out + "]";
    } else if constexpr (IsStringMap<T>::value) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, element] : value) {
            out += (first ? "" : ", ") + key + "=" + toText(element);
            first = false;
        }
        return out + "}";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else if constexpr (std::is_same_v<T, Json>) {
        return value.dump();
    } else if constexpr (HasToString<T>) {
        return value.toString();
    } else if constexpr (DescribedEnum<T>) {
        return std::string(enumName(value));
    } else if constexpr (DescribedRecord<T>) {
        std::string out = std::string(keldrowRecordName(static_cast<const T*>(nullptr))) + "[";
        bool first = true;
        boost::mp11::mp_for_each<Members<T>>([&](auto d) {
            out += (first ? "" : ", ") + std::string(fieldName(d.name)) + "=" + toText(value.*d.pointer);
            first = false;
        });
        return out + "]";
    } else {
        static_assert(sizeof(T) == 0, "type has no text form");
    }
}

// The constant name of a described enumeration.
template <record_detail::DescribedEnum E>
std::string enumName(E value) {
    return std::string(record_detail::enumName(value));
}

// The constant of that exact name; any other text fails with ArgumentError.
template <record_detail::DescribedEnum E>
E enumValueOf(std::string_view name) {
    if (const auto found = record_detail::findEnum<E>(name)) {
        return *found;
    }
    throw ArgumentError("No " + std::string(keldrowEnumName(static_cast<const E*>(nullptr))) +
                        " constant named \"" + std::string(name) + "\"");
}

// Every constant, in declaration order.
template <record_detail::DescribedEnum E>
auto enumValues() {
    using Enumerators = boost::describe::describe_enumerators<E>;
    std::array<E, boost::mp11::mp_size<Enumerators>::value> out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Enumerators>([&](auto d) { out[i++] = d.value; });
    return out;
}

// The hash of a value of any type the kit reads, combining the parts of lists,
// sets, maps and records in order.
template <class T>
std::size_t hashOf(const T& value) {
    using namespace record_detail;
    constexpr std::size_t prime = 31;
    if constexpr (std::is_same_v<T, SecretString>) {
        return std::hash<std::string>()(value.reveal());
    } else if constexpr (IsOptional<T>::value) {
        return value ? hashOf(*value) : 0;
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        std::size_t h = 1;
        for (const auto& element : value) {
            h = prime * h + hashOf(element);
        }
        return h;
    } else if constexpr (IsStringMap<T>::value) {
        std::size_t h = 1;
        for (const auto& [key, element] : value) {
            h = prime * (prime * h + hashOf(key)) + hashOf(element);
        }
        return h;
    } else if constexpr (std::is_same_v<T, Instant>) {
        return prime * std::hash<std::int64_t>()(value.epochSecond()) +
               std::hash<std::int32_t>()(value.nano());
    } else if constexpr (std::is_same_v<T, Uuid>) {
        std::size_t h = 0;
        for (const auto byte : value.bytes()) {
            h = prime * h + byte;
        }
        return h;
    } else if constexpr (DescribedRecord<T>) {
        std::size_t h = 0;
        boost::mp11::mp_for_each<Members<T>>([&](auto d) { h = prime * h + hashOf(value.*d.pointer); });
        return h;
    } else {
        return std::hash<T>()(value);
    }
}

// Overwrites every string value of the tree, for trees that held secrets.
void wipeStrings(Json& json);

// Parses JSON text. Every JSON text from outside (an answer, a stored file) is
// parsed here: malformed text fails with JsonFormatError, whose message names
// what the parser expected and the byte where it stopped, never the text itself.
Json parseJson(std::string_view text);
// The same, with the parser's callback (it sees each event and may drop values).
Json parseJson(std::string_view text, const Json::parser_callback_t& callback);

// Reads a record from JSON text.
template <class T>
T readJsonText(std::string_view text) {
    return readJson<T>(parseJson(text));
}

// Builds a record through its construction, as a decoded answer is built.
template <class T, class... Args>
T makeRecord(Args&&... args) {
    T record{std::forward<Args>(args)...};
    if constexpr (record_detail::Validated<T>) {
        record.validate();
    }
    return record;
}

}  // namespace keldrow::util

// Declares a record's fields, in order, and gives it a stream form for tests.
#define KELDROW_RECORD(Name, ...)                                           \
    BOOST_DESCRIBE_STRUCT(Name, (), (__VA_ARGS__))                          \
    inline constexpr std::string_view keldrowRecordName(const Name*) {      \
        return ::keldrow::util::record_detail::simpleName(#Name);           \
    }                                                                       \
    inline std::ostream& operator<<(std::ostream& out, const Name& value) { \
        return out << ::keldrow::util::toText(value);                       \
    }

// Declares the fields, in order, of a record that one source file keeps to
// itself (in its unnamed namespace): read and written as JSON there, with no
// text form, which no test could reach.
#define KELDROW_FILE_RECORD(Name, ...) BOOST_DESCRIBE_STRUCT(Name, (), (__VA_ARGS__))

// Declares an enumeration's constants, in order.
#define KELDROW_ENUM(Name, ...)                                      \
    BOOST_DESCRIBE_ENUM(Name, __VA_ARGS__)                           \
    inline constexpr std::string_view keldrowEnumName(const Name*) { \
        return ::keldrow::util::record_detail::simpleName(#Name);    \
    }                                                                \
    inline std::ostream& operator<<(std::ostream& out, Name value) { \
        return out << ::keldrow::util::enumName(value);              \
    }

// Records hash through the kit, so that they can key unordered containers.
template <class T>
requires keldrow::util::record_detail::DescribedRecord<T>
struct std::hash<T> {
    std::size_t operator()(const T& value) const noexcept { return ::keldrow::util::hashOf(value); }
};
