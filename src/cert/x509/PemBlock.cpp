/*
 * Reads one PEM block from a text through an in-memory OpenSSL BIO and reports where it ended, so
 * that a caller can pass that end as the next offset and walk through several blocks. The buffers
 * OpenSSL hands out go to owning guards first, and only then is the result checked and copied into
 * the block.
 */
#include "cert/x509/PemBlock.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

namespace {

// PEM_FLAG_SECURE puts the buffers on OpenSSL's secure heap where one is set
// up; they must then go back through the secure free, cleared.
struct SecureBuffer {
    void* data = nullptr;
    std::size_t size = 0;
    ~SecureBuffer() {
        if (data != nullptr) {
            OPENSSL_secure_clear_free(data, size);
        }
    }
};

}  // namespace

std::optional<PemBlock> PemBlock::first(std::string_view text, std::size_t offset) {
    if (offset > text.size()) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(offset);
    // BIO_new_mem_buf takes an int and measures the data with strlen when it is negative, which a
    // view without a closing NUL cannot allow.
    if (rest.size() > static_cast<std::size_t>(INT_MAX)) {
        throw util::ArgumentError("The input is too large for PEM armour.");
    }
    const util::BioPtr bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
    if (!bio) {
        throw util::OpenSslError("BIO_new_mem_buf failed");
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // An error left by an earlier call could otherwise be taken for the outcome of this read.
    util::clearOpenSslErrors();
    const int read =
        PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    // Owned before the result is looked at, so that the returns and throws below all free the
    // three buffers.
    const SecureBuffer ownedName{name, name != nullptr ? std::char_traits<char>::length(name) : 0};
    const SecureBuffer ownedHeader{header, header != nullptr ? std::char_traits<char>::length(header) : 0};
    const SecureBuffer ownedData{data, length > 0 ? static_cast<std::size_t>(length) : 0};
    if (read != 1) {
        // A missing BEGIN line is the normal end of a walk, so its error is dropped from the
        // queue; other errors are kept for the exception.
        const unsigned long error = ERR_peek_last_error();
        if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
            util::clearOpenSslErrors();
            return std::nullopt;
        }
        throw util::OpenSslError("The PEM armour is damaged");
    }
    PemBlock block;
    block.label = name;
    block.headers = header;
    block.content = util::SecretString(
        std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
    // Whatever the BIO still holds lies after the END line: offset 100, 1500 bytes of rest and 300
    // pending give 1300.
    block.end = offset + rest.size() - static_cast<std::size_t>(BIO_pending(bio.get()));
    return block;
}

}  // namespace keldrow::cert::x509
