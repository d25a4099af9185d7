#include "util/Record.h"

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

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonFormatError(std::string("Malformed JSON: ") + e.what());
    }
}

}  // namespace keldrow::util
