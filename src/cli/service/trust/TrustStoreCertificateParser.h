#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509/Certificate.h"
#include "cli/service/trust/TrustStoreEntry.h"

namespace keldrow::cli::service::trust {

// Turns certificate material as a store hands it out into TrustStoreEntry
// records. Stateless.
class TrustStoreCertificateParser {
  public:
    TrustStoreCertificateParser() = delete;

    // One entry per certificate of the PEM text, in text order, the n-th (from 0)
    // named aliasPrefix + "-" + n. Blank text gives none; any other failure is a
    // StateError "Unable to parse certificates from trust store " + store with
    // the failure as its cause, and no partial list.
    static std::vector<TrustStoreEntry> parsePem(std::string_view target, std::string_view store,
                                                 std::string_view aliasPrefix, std::string_view pemText);

    // The entry of exactly one DER certificate; failures become the StateError
    // "Unable to parse certificate from trust store " + store with the cause.
    static TrustStoreEntry parseDer(std::string_view target, std::string_view store, std::string_view alias,
                                    std::string_view der);

    // The entry of a parsed certificate. Failures pass through unchanged.
    static TrustStoreEntry toEntry(std::string_view target, std::string_view store, std::string_view alias,
                                   const cert::x509::Certificate& certificate);
};

}  // namespace keldrow::cli::service::trust
