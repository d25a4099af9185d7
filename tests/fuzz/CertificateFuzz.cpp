// Certificate reading: DER, PEM armour, PKCS#7 bundles, one or many; every
// certificate read must give a fingerprint and PEM text that reads back.

#include <cstdlib>

#include "FuzzSupport.h"
#include "cert/x509/CertificateCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cert::x509::CertificateCodec;
    const auto input = keldrow::fuzz::text(data, size);
    keldrow::fuzz::refusing([&] {
        for (const auto& certificate : CertificateCodec::readAll(input, "fuzz")) {
            const auto fingerprint = CertificateCodec::fingerprintSha256(certificate);
            CertificateCodec::isKeldrow(certificate);
            if (CertificateCodec::fingerprintSha256(
                    CertificateCodec::read(CertificateCodec::toPem(certificate))) != fingerprint) {
                std::abort();
            }
        }
    });
    keldrow::fuzz::refusing([&] { CertificateCodec::read(input); });
    return 0;
}
