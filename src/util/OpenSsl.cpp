/*
 * Turns the calling thread's OpenSSL error queue into message text, or empties it, and frees
 * memory that OpenSSL allocated.
 */
#include "util/OpenSsl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace keldrow::util {

std::string describeOpenSslErrors(std::string_view what) {
    std::string out(what);
    bool first = true;
    // ERR_get_error removes the oldest entry and returns 0 once none is left; two entries give
    // "what: first; second".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        out += first ? ": " : "; ";
        out += buffer;
        first = false;
    }
    return out;
}

OpenSslError::OpenSslError(std::string_view what) : StateError(describeOpenSslErrors(what)) {}

void clearOpenSslErrors() {
    ERR_clear_error();
}

void OpenSslFree::operator()(void* pointer) const {
    OPENSSL_free(pointer);
}

}  // namespace keldrow::util
