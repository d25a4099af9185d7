#include "util/Record.h"

namespace keldrow::util {

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonFormatError(std::string("Malformed JSON: ") + e.what());
    }
}

}  // namespace keldrow::util
