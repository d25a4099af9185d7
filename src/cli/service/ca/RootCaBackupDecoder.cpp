/*
 * Reads an encrypted backup file, opens it with a passphrase through librnp and returns the
 * validated payload. The content is first brought to binary form, then decrypted into a
 * size-limited memory output. The library's verdict is not acted on at once: the message is
 * examined in a fixed order so that each kind of failure gets its own sentence. The decrypted
 * bytes are parsed only after the integrity check has passed.
 */
#include "cli/service/ca/RootCaBackupDecoder.h"

#include <cstring>
#include <string>

#include "cli/service/ca/RnpLibrary.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

namespace {

namespace fs = std::filesystem;

const std::string notReadable = "Encrypted Root CA backup is not readable";
const std::string notEncrypted = "Root CA backup is not an encrypted OpenPGP message";
const std::string noPassword = "Root CA backup does not contain a password-encrypted message";
const std::string manyPasswords = "Root CA backup contains multiple password-encrypted messages";
const std::string integrityFailed = "Root CA backup integrity verification failed";
const std::string notLiteral = "Root CA backup payload is not OpenPGP literal data";
const std::string unableToDecrypt = "Unable to decrypt Root CA backup";

// Gives the user the general sentence and keeps the specific reason as the nested cause.
[[noreturn]] void unable(const std::string& cause) {
    throw util::CausedArgumentError(unableToDecrypt, std::make_exception_ptr(util::StateError(cause)));
}

// Hands the passphrase to the library once; a second request means the first
// one did not open the message, and asking again would not help.
struct PassphraseProvider {
    // A reference, so the caller's passphrase has to outlive the operation.
    const util::SecretString& passphrase;
    int asked = 0;

    static bool provide(rnp_ffi_t, void* context, rnp_key_handle_t, const char*, char buffer[],
                        std::size_t length) {
        auto& self = *static_cast<PassphraseProvider*>(context);
        const std::string& text = self.passphrase.reveal();
        // The terminator is copied too, so the buffer must be longer than the text: 8 bytes of
        // passphrase need room for 9. A longer one is refused rather than cut.
        if (++self.asked > 1 || text.size() >= length) {
            return false;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return true;
    }
};

// Copies a string allocated by the library and gives the original back to the library's own
// release function. Null becomes an empty string.
std::string takeText(const RnpLibrary& library, char* text) {
    std::string out = text != nullptr ? text : "";
    if (text != nullptr) {
        library.rnp_buffer_destroy(text);
    }
    return out;
}

// The binary message: binary input as it is, anything else taken as armour.
std::string binaryMessage(const RnpLibrary& library, const std::string& content) {
    // Every OpenPGP packet starts with an octet whose top bit is set, while armour is ASCII: 0xc3
    // is taken as binary, "-" (0x2d) as armour. The content must not be empty here, which
    // `decrypt` checks beforehand.
    if ((static_cast<unsigned char>(content.front()) & 0x80) != 0) {
        return content;
    }
    RnpHandle<rnp_input_t> input(library.rnp_input_destroy);
    // The false asks the library not to copy the bytes, so `content` has to outlive the input
    // handle.
    if (library.rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size(), false) != RNP_SUCCESS) {
        unable("librnp could not read the backup");
    }
    RnpMemoryOutput output(library);
    RnpDiagnostics diagnostics;
    const rnp_result_t result = library.rnp_dearmor(input.get(), output.get());
    // The output is finished only after a successful dearmor; otherwise the first error is kept.
    const rnp_result_t finished = result == RNP_SUCCESS ? library.rnp_output_finish(output.get()) : result;
    diagnostics.finish();
    if (finished != RNP_SUCCESS || output.bytes().empty()) {
        throw util::ArgumentError(notEncrypted);
    }
    return std::string(output.bytes());
}

RootCaBackupPayload openMessage(const RnpLibrary& library, const std::string& binary,
                                const util::SecretString& passphrase) {
    RnpHandle<rnp_ffi_t> ffi(library.rnp_ffi_destroy);
    if (library.rnp_ffi_create(ffi.out(), "GPG", "GPG") != RNP_SUCCESS) {
        unable("librnp could not start");
    }
    PassphraseProvider provider{passphrase};
    // The library holds a pointer to `provider`, which is declared before the operation's handle
    // and therefore outlives it.
    library.rnp_ffi_set_pass_provider(ffi.get(), &PassphraseProvider::provide, &provider);
    RnpHandle<rnp_input_t> input(library.rnp_input_destroy);
    if (library.rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(binary.data()),
                                      binary.size(), false) != RNP_SUCCESS) {
        unable("librnp could not read the backup");
    }
    // The limit bounds the memory that a small but highly compressed message could fill when it is
    // unpacked.
    RnpMemoryOutput output(library, RootCaBackupDecoder::maximumPayloadSize);
    RnpHandle<rnp_op_verify_t> op(library.rnp_op_verify_destroy);
    if (library.rnp_op_verify_create(op.out(), ffi.get(), input.get(), output.get()) != RNP_SUCCESS) {
        unable("librnp could not open the backup");
    }
    // Signatures inside are refused below, whoever made them.
    library.rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);

    RnpDiagnostics diagnostics;
    // A failure does not throw yet. The operation still knows how the message was protected and
    // whether a passphrase opened it, and the checks below use that to choose the sentence.
    rnp_result_t result = library.rnp_op_verify_execute(op.get());
    if (result == RNP_SUCCESS) {
        result = library.rnp_output_finish(output.get());
    }
    const std::string said = diagnostics.finish();
    // Built before the checks because several of them use it as their cause; on success it goes
    // unused.
    const std::string failure =
        "librnp: " + library.describe(result) + (said.empty() ? std::string() : "; " + said);

    char* modeText = nullptr;
    bool integrityValid = false;
    const bool known = library.rnp_op_verify_get_protection_info(op.get(), &modeText, nullptr,
                                                                 &integrityValid) == RNP_SUCCESS;
    const std::string mode = takeText(library, modeText);
    // Covers input that the library could not recognise as well as messages that are signed or
    // plain but not encrypted.
    if (!known || mode.empty() || mode == "none") {
        throw util::ArgumentError(notEncrypted);
    }
    // Stays zero if the query fails, which then counts as having no password.
    std::size_t passwords = 0;
    library.rnp_op_verify_get_symenc_count(op.get(), &passwords);
    if (passwords == 0) {
        throw util::ArgumentError(noPassword);
    }
    // Exactly one password entry is accepted, even if the passphrase would open one of several.
    if (passwords > 1) {
        throw util::ArgumentError(manyPasswords);
    }
    rnp_symenc_handle_t used = nullptr;
    library.rnp_op_verify_get_used_symenc(op.get(), &used);
    if (used == nullptr) {
        // The check bytes refused the key: a wrong passphrase or a damaged session key.
        unable(failure);
    }
    if (mode == "cfb") {
        throw util::ArgumentError(integrityFailed);  // no integrity protection to verify
    }
    // Other protection modes are refused even if the library decrypted them successfully.
    if (mode != "cfb-mdc") {
        unable("the backup is protected with " + mode + ", not with a modification detection code");
    }
    // Has to come before the checks of `result`: refusing a write stops the library, and the stop
    // would otherwise be reported as damaged data.
    if (output.exceeded()) {
        unable("the decrypted payload exceeds " + std::to_string(RootCaBackupDecoder::maximumPayloadSize) +
               " bytes");
    }
    if (result == RNP_ERROR_BAD_FORMAT) {
        // The library refused the structure inside (packets nested too deep, an
        // unknown packet) before it reached the integrity code.
        unable(failure);
    }
    // Both conditions are needed: success of the run alone does not stand for a verified integrity
    // code.
    if (result != RNP_SUCCESS || !integrityValid) {
        // The passphrase was right but the protected data did not verify to its
        // end: whatever was decrypted may have been altered and is not read.
        throw util::CausedArgumentError(integrityFailed, std::make_exception_ptr(util::StateError(failure)));
    }
    std::size_t signatures = 0;
    library.rnp_op_verify_get_signature_count(op.get(), &signatures);
    // A signed message is refused even if its signature would be good, since only plain literal
    // data is accepted.
    if (signatures > 0) {
        throw util::ArgumentError(notLiteral);
    }
    // Whatever parsing throws gets the general sentence, with the parser's own error as the cause.
    try {
        return RootCaBackupPayload::fromJson(output.bytes());
    } catch (const std::exception&) {
        throw util::CausedArgumentError(unableToDecrypt, std::current_exception());
    }
}

}  // namespace

// Checks the file first, then the passphrase, then the content, and loads the library last, so
// simple mistakes are reported even where librnp is not installed.
RootCaBackupPayload RootCaBackupDecoder::decrypt(const fs::path& backup,
                                                 const util::SecretString& passphrase) const {
    std::string content;
    try {
        // Directories, pipes and other special files are refused before anything is read from
        // them.
        if (files_.status(backup).type() != fs::file_type::regular) {
            throw util::ArgumentError(notReadable);
        }
        content = files_.readFile(backup);
    } catch (const fs::filesystem_error&) {
        throw util::CausedArgumentError(notReadable, std::current_exception());
    }
    if (passphrase.empty()) {
        throw util::ArgumentError("Root CA backup passphrase is required");
    }
    if (content.empty()) {
        throw util::ArgumentError(notEncrypted);
    }
    // Stays outside the try block below, so the error with the installation hint reaches the user
    // unchanged instead of being wrapped as a decryption failure.
    const RnpLibrary& library = RnpLibrary::get();
    // The lambda lets the payload be initialised directly from a try block. Its handlers run in
    // order, so refusals that already carry their sentence are not wrapped again.
    RootCaBackupPayload payload = [&] {
        try {
            return openMessage(library, binaryMessage(library, content), passphrase);
        } catch (const util::ArgumentError&) {
            throw;  // a refusal in its final form
        } catch (const std::exception&) {
            throw util::CausedArgumentError(unableToDecrypt, std::current_exception());
        }
    }();
    // Runs outside the handlers above, so a validation error keeps its own type and wording.
    payload.validate();
    return payload;
}

}  // namespace keldrow::cli::service::ca
