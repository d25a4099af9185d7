#include "cli/service/ca/RootCaBackupEncoder.h"

#include <cstdint>

#include "cli/service/ca/OpenPgpMessage.h"
#include "cli/service/ca/RnpLibrary.h"
#include "cli/service/ca/RootCaBackupPayload.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::root::RootCaSetupResponse;
using cert::api::contract::scope::PkiScope;

constexpr std::size_t chunkSize = 4096;
constexpr std::size_t s2kOctets = 65536;  // count byte 0x60
constexpr std::uint8_t tagSessionKey = 3;
constexpr std::uint8_t tagProtectedData = 18;

std::optional<std::string> instantText(const std::optional<util::Instant>& instant) {
    return instant ? std::optional<std::string>(instant->toString()) : std::nullopt;
}

void check(const RnpLibrary& library, rnp_result_t result, const char* step) {
    if (result != RNP_SUCCESS) {
        throw util::StateError(std::string("librnp refused to ") + step + ": " + library.describe(result));
    }
}

// The library's binary message, checked to be the one the backup promises, with
// the protected data re-framed in 4096-byte chunks. The bytes inside the packets
// stay as the library wrote them.
std::string frameMessage(std::string_view binary) {
    const auto packets = OpenPgpMessage::split(binary);
    if (packets.size() != 2 || packets[0].tag != tagSessionKey || packets[1].tag != tagProtectedData) {
        throw util::StateError("librnp wrote an unexpected packet sequence.");
    }
    // Version 4, AES-256, iterated and salted S2K with SHA-1, 8 salt octets,
    // count 0x60, and no encrypted session key after it.
    const std::string& sessionKey = packets[0].body;
    if (sessionKey.size() != 13 || sessionKey[0] != 4 || sessionKey[1] != 9 || sessionKey[2] != 3 ||
        sessionKey[3] != 2 || static_cast<std::uint8_t>(sessionKey[12]) != 0x60) {
        throw util::StateError("librnp wrote a session-key packet with other parameters.");
    }
    if (packets[1].body.empty() || packets[1].body[0] != 1) {
        throw util::StateError("librnp wrote integrity-protected data of another version.");
    }
    return packets[0].header + packets[0].body +
           OpenPgpMessage::frame(tagProtectedData, packets[1].body, chunkSize);
}

std::string sealJson(const RnpLibrary& library, std::string_view json, const util::SecretString& passphrase,
                     std::uint32_t modified) {
    RnpHandle<rnp_ffi_t> ffi(library.rnp_ffi_destroy);
    check(library, library.rnp_ffi_create(ffi.out(), "GPG", "GPG"), "start");
    RnpHandle<rnp_input_t> input(library.rnp_input_destroy);
    check(library,
          library.rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(json.data()),
                                        json.size(), false),
          "read the payload");
    RnpMemoryOutput output(library);
    RnpHandle<rnp_op_encrypt_t> op(library.rnp_op_encrypt_destroy);
    check(library, library.rnp_op_encrypt_create(op.out(), ffi.get(), input.get(), output.get()), "encrypt");
    check(library,
          library.rnp_op_encrypt_add_password(op.get(), passphrase.reveal().c_str(), "SHA1", s2kOctets,
                                              "AES256"),
          "take the passphrase");
    check(library, library.rnp_op_encrypt_set_cipher(op.get(), "AES256"), "set the cipher");
    check(library, library.rnp_op_encrypt_set_aead(op.get(), "None"), "set the integrity protection");
    check(library, library.rnp_op_encrypt_set_compression(op.get(), "ZLIB", 6), "set the compression");
    check(library,
          library.rnp_op_encrypt_set_file_name(op.get(),
                                               std::string(RootCaBackupEncoder::literalFileName).c_str()),
          "set the file name");
    check(library, library.rnp_op_encrypt_set_file_mtime(op.get(), modified), "set the modification time");
    check(library, library.rnp_op_encrypt_set_armor(op.get(), false), "write binary output");
    RnpDiagnostics diagnostics;
    const rnp_result_t result = library.rnp_op_encrypt_execute(op.get());
    const rnp_result_t finished = result == RNP_SUCCESS ? library.rnp_output_finish(output.get()) : result;
    const std::string said = diagnostics.finish();
    if (finished != RNP_SUCCESS) {
        throw util::StateError("librnp could not encrypt: " + library.describe(finished) +
                               (said.empty() ? "" : "; " + said));
    }
    return frameMessage(output.bytes());
}

}  // namespace

std::string RootCaBackupEncoder::encrypt(const std::optional<RootCaSetupResponse>& setupResponse,
                                         const PkiScope& scope, std::string_view origin,
                                         const util::SecretString& passphrase) const {
    if (!setupResponse || passphrase.empty()) {
        throw util::ArgumentError("Root setup result and generated passphrase are required");
    }
    if (util::isBlank(origin)) {
        throw util::ArgumentError("Root backup origin and scope are required");
    }
    if (!setupResponse->rootPrivateKeyPem || util::isBlank(setupResponse->rootPrivateKeyPem->reveal())) {
        throw util::ArgumentError("Server setup response did not contain Root private-key material");
    }
    const auto normalized = client::tls::origin::TlsOrigin::normalize(origin);
    if (setupResponse->scope != scope) {
        throw util::ArgumentError("Root setup response scope does not match the requested backup scope");
    }
    // Before the sealing itself, so that a missing library reaches the user as such.
    const RnpLibrary& library = RnpLibrary::get();
    std::string json;
    try {
        const util::Instant now = clock_.now();
        RootCaBackupPayload payload;
        payload.format = std::string(RootCaBackupPayload::formatName);
        payload.exportedAt = now.toString();
        payload.origin = normalized.toString();
        payload.scope = scope;
        payload.rootCertificatePem = setupResponse->rootCertificatePem;
        payload.intermediateCertificatePem = setupResponse->intermediateCertificatePem;
        payload.rootPrivateKeyPem = setupResponse->rootPrivateKeyPem;
        payload.rootFingerprintSha256 = setupResponse->rootFingerprintSha256;
        payload.intermediateFingerprintSha256 = setupResponse->intermediateFingerprintSha256;
        payload.rootNotAfter = instantText(setupResponse->rootNotAfter);
        payload.intermediateNotAfter = instantText(setupResponse->intermediateNotAfter);
        payload.validate();
        json = payload.toJson();
        const auto seconds = now.epochSecond();
        if (seconds < 0 || seconds > 0xffffffffLL) {
            throw util::StateError("The clock is outside the range an OpenPGP literal packet can record.");
        }
        std::string binary = sealJson(library, json, passphrase, static_cast<std::uint32_t>(seconds));
        util::wipe(json);
        return OpenPgpMessage::armor(binary, library.versionText());
    } catch (const std::exception&) {
        util::wipe(json);
        throw util::CausedStateError("Unable to encrypt Root CA backup", std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
