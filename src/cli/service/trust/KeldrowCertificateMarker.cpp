/*
 * Resolves an optional path to a parsed certificate, reporting a missing path, a non-regular file
 * and a decoding failure as separate argument errors.
 */
#include "cli/service/trust/KeldrowCertificateMarker.h"

#include "cert/x509/CertificateCodec.h"
#include "util/Errors.h"
#include "util/Paths.h"

namespace keldrow::cli::service::trust {

namespace fs = std::filesystem;
using cert::x509::Certificate;

Certificate KeldrowCertificateMarker::readCertificate(const std::optional<fs::path>& path) {
    if (!path || path->empty()) {
        throw util::ArgumentError("Certificate path is required");
    }
    const fs::path absolute = util::absoluteNormalized(*path);
    // With an error code the check returns false instead of throwing, so a failed lookup, such as
    // an unsearchable parent directory, is also reported as not existing.
    std::error_code error;
    if (!fs::is_regular_file(absolute, error)) {
        throw util::ArgumentError("Certificate file does not exist: " + absolute.string());
    }
    try {
        return cert::x509::CertificateCodec::read(absolute);
    } catch (const std::exception&) {
        // The cause must be captured inside the handler, while the codec's exception is still
        // current.
        throw util::CausedArgumentError("Unable to read certificate: " + absolute.string(),
                                        std::current_exception());
    }
}

}  // namespace keldrow::cli::service::trust
