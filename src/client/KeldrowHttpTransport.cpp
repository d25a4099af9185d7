#include "client/KeldrowHttpTransport.h"

#include "util/Text.h"

namespace keldrow::client {

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    const std::string wanted = util::toLowerCase(name);
    for (const auto& [key, value] : headers) {
        if (util::toLowerCase(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace keldrow::client
