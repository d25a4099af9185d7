/*
 * Turns a discovered certificate and a fingerprint named by the caller into a stored TOFU profile.
 * Both enroll and replace first build a candidate, which fails unless the fingerprint matches the
 * certificate, and then hand persist a callback that returns the candidate or throws. The two
 * differ in whether a stored profile is a reason to refuse, and in the operation name that is
 * logged.
 */
#include "client/tls/enrollment/TofuEnrollmentService.h"

#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/discovery/TlsDiscoveryException.h"
#include "util/Log.h"
#include "util/Record.h"
#include "util/Uuid.h"

namespace keldrow::client::tls::enrollment {

using discovery::TlsDiscoveryException;
using discovery::TlsDiscoveryResult;
using profile::TlsTrustMode;
using profile::TlsTrustProfile;

discovery::TlsDiscoveryResult TofuEnrollmentService::discover(const origin::TlsOrigin& origin) const {
    return discovery_.discover(origin);
}

TlsTrustProfile TofuEnrollmentService::enroll(const TlsDiscoveryResult& discovered,
                                              std::optional<std::string_view> approvedFingerprint) {
    // The fingerprint is judged before the store is read.
    const TlsTrustProfile candidate = validatedCandidate(discovered, approvedFingerprint);
    // Judged on what the store holds as it stores, not on an earlier read.
    return persist(candidate, "enrollment", [&](const std::optional<TlsTrustProfile>& stored) {
        // Only presence is tested, so a stored profile of any mode, SYSTEM included, blocks
        // enrolment.
        if (stored) {
            throw TlsDiscoveryException(
                "A TLS profile already exists for this origin; use explicit replacement.");
        }
        return candidate;
    });
}

TlsTrustProfile TofuEnrollmentService::replace(const TlsDiscoveryResult& discovered,
                                               std::optional<std::string_view> approvedFingerprint) {
    const TlsTrustProfile candidate = validatedCandidate(discovered, approvedFingerprint);
    return persist(candidate, "replacement", [&](const std::optional<TlsTrustProfile>& stored) {
        if (!stored) {
            throw TlsDiscoveryException("No existing TLS profile exists for this origin to replace.");
        }
        return candidate;
    });
}

TlsTrustProfile TofuEnrollmentService::validatedCandidate(
    const TlsDiscoveryResult& discovered, std::optional<std::string_view> approvedFingerprint) const {
    // The profile normalises the fingerprint to the stored pin form, or refuses it.
    TlsTrustProfile candidate(discovered.origin(), TlsTrustMode::TOFU, approvedFingerprint, std::nullopt);
    // The hash is taken from the certificate in the discovery result; no new connection is made at
    // this point.
    const std::string presented = certificate::CertificateFingerprint::sha256(discovered.leafCertificate());
    // The pin is present here because a TOFU profile cannot be constructed without one. This is a
    // plain text comparison, so both sides must have the pin's form: 64 upper-case hex digits
    // without colons.
    if (*candidate.pinnedCertificateSha256() != presented) {
        throw TlsDiscoveryException(
            "The supplied fingerprint does not match the freshly discovered certificate.");
    }
    return candidate;
}

TlsTrustProfile TofuEnrollmentService::persist(const TlsTrustProfile& profile, std::string_view operation,
                                               const persistence::TlsTrustProfileStore::ProfileChange& change) {
    const std::string operationId = util::Uuid::random().toString();
    // A refusal thrown by the callback leaves through this call, so the approval below is logged
    // only once the store has returned normally.
    profileStore_.updateTlsProfile(profile.origin(), change);
    util::logger("keldrow.client.tls.enrollment.TofuEnrollmentService")
        ->info("{}", "TLS TOFU profile approved: operationId=" + operationId +
                         " origin=" + profile.origin().toString() + " operation=" + std::string(operation) +
                         " mode=" + std::string(util::enumName(profile.mode())));
    return profile;
}

}  // namespace keldrow::client::tls::enrollment
