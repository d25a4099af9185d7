// Certificate requests as an intermediate CA hands them in.

#include "FuzzSupport.h"
#include "cli/service/ca/IntermediateCertificateSigner.h"

// Hands the same bytes to two static readers, each in its own refusing call, so that a refusal by
// parseCsr does not keep csrAlgorithm from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::ca::IntermediateCertificateSigner;
    const auto input = keldrow::fuzz::text(data, size);
    keldrow::fuzz::refusing([&] { IntermediateCertificateSigner::parseCsr(input); });
    keldrow::fuzz::refusing([&] { IntermediateCertificateSigner::csrAlgorithm(input); });
    return 0;
}
