#pragma once

#include <string>

#include "cert/api/contract/root/RootCaSetupResponse.h"
#include "cli/service/ca/RootCaBackupPayload.h"

// One Root setup answer and the payload that sealing it at `sampleSealedAt`
// for https://pki.example.test and the scope blue/prod gives. The PEM texts
// are not parsed by the backup, so they only need their begin and end lines.
namespace keldrow::testing {

inline const std::string sampleSealedAt = "2027-01-15T08:30:00.125Z";
inline const std::string sampleRootPem = "-----BEGIN CERTIFICATE-----\nMIIBroot\n-----END CERTIFICATE-----\n";
inline const std::string sampleIntermediatePem =
    "-----BEGIN CERTIFICATE-----\nMIIBintermediate\n-----END CERTIFICATE-----\n";
inline const std::string sampleKeyPem =
    "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleQ==\n-----END PRIVATE KEY-----\n";

inline cert::api::contract::root::RootCaSetupResponse sampleSetupResponse() {
    cert::api::contract::root::RootCaSetupResponse response;
    response.scope = cert::api::contract::scope::PkiScope("blue", "prod");
    response.rootCertificatePem = sampleRootPem;
    response.intermediateCertificatePem = sampleIntermediatePem;
    response.rootPrivateKeyPem = util::SecretString(sampleKeyPem);
    response.rootFingerprintSha256 = std::string(64, 'a');
    response.intermediateFingerprintSha256 = std::string(64, 'b');
    response.rootNotAfter = util::Instant::parse("2047-01-15T08:30:00Z");
    response.intermediateNotAfter = util::Instant::parse("2032-01-15T08:30:00.5Z");
    return response;
}

inline cli::service::ca::RootCaBackupPayload samplePayload() {
    cli::service::ca::RootCaBackupPayload payload;
    payload.format = "KELDROW_APPLICATION_CA_BACKUP";
    payload.exportedAt = sampleSealedAt;
    payload.origin = "https://pki.example.test:443";
    payload.scope = cert::api::contract::scope::PkiScope("blue", "prod");
    payload.rootCertificatePem = sampleRootPem;
    payload.intermediateCertificatePem = sampleIntermediatePem;
    payload.rootPrivateKeyPem = util::SecretString(sampleKeyPem);
    payload.rootFingerprintSha256 = std::string(64, 'a');
    payload.intermediateFingerprintSha256 = std::string(64, 'b');
    payload.rootNotAfter = "2047-01-15T08:30:00Z";
    payload.intermediateNotAfter = "2032-01-15T08:30:00.500Z";
    return payload;
}

}  // namespace keldrow::testing
