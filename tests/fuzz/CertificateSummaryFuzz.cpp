// The quick reader of key-store certificates beside the full reader: any input
// it answers for must read in full as one certificate with the same listing
// fields, and the listing's entry must come out the same either way.

#include <cstdlib>
#include <optional>

#include "FuzzSupport.h"
#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateSummary.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace keldrow::cert::x509;
    using keldrow::cli::service::trust::TrustStoreCertificateParser;
    const auto der = keldrow::fuzz::text(data, size);
    const std::optional<CertificateSummary> summary = CertificateSummary::read(der);
    if (summary) {
        // Failures here escape: the full reader must take what the summary took.
        const CertificateSummary full = CertificateSummary::of(CertificateCodec::read(der, "fuzz"));
        if (summary->subject != full.subject || summary->fingerprintSha256 != full.fingerprintSha256 ||
            summary->notBefore != full.notBefore || summary->notAfter != full.notAfter ||
            summary->keldrow != full.keldrow) {
            std::abort();
        }
    }
    keldrow::fuzz::refusing([&] { TrustStoreCertificateParser::parseDer("java", "store", "alias", der); });
    return 0;
}
