/*
 * Converts PEM or DER material from a store into list entries through two routes that meet in
 * entryOf. PEM text is parsed into certificates, each summarised by toEntry; DER tries the quick
 * summary first and falls back to the full reader. Both parse methods wrap their failures in a
 * StateError naming the store, including those raised by the TrustStoreEntry constructor.
 */
#include "cli/service/trust/TrustStoreCertificateParser.h"

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateSummary.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;
using cert::x509::CertificateSummary;

namespace {

// The summary is taken by value so that its strings can be moved into the entry. The entry's
// constructor refuses a blank target or store and a malformed fingerprint.
TrustStoreEntry entryOf(std::string_view target, std::string_view store, std::string_view alias,
                        CertificateSummary summary) {
    return TrustStoreEntry(std::string(target), std::string(store), std::string(alias),
                           std::move(summary.subject), std::move(summary.fingerprintSha256),
                           summary.notBefore, summary.notAfter, summary.keldrow);
}

}  // namespace

// There is no wrapping here: a direct caller sees the entry's ArgumentError itself, while the
// parse methods turn it into a cause.
TrustStoreEntry TrustStoreCertificateParser::toEntry(std::string_view target, std::string_view store,
                                                     std::string_view alias,
                                                     const cert::x509::Certificate& certificate) {
    return entryOf(target, store, alias, CertificateSummary::of(certificate));
}

std::vector<TrustStoreEntry> TrustStoreCertificateParser::parsePem(std::string_view target,
                                                                   std::string_view store,
                                                                   std::string_view aliasPrefix,
                                                                   std::string_view pemText) {
    // An empty store is a normal result, and it has to be settled before the reader runs, because
    // below an empty certificate list counts as a failure.
    if (util::isBlank(pemText)) {
        return {};
    }
    try {
        const std::string bytes = util::toUsAscii(pemText);
        const std::vector<cert::x509::Certificate> certificates = CertificateCodec::readAll(bytes, store);
        // Text that is not blank but holds no certificate is refused, so unreadable tool output is
        // not mistaken for an empty store. The throw is caught below and becomes the cause.
        if (certificates.empty()) {
            throw util::ArgumentError("Unable to parse X.509 certificate: " + std::string(store));
        }
        std::vector<TrustStoreEntry> entries;
        entries.reserve(certificates.size());
        for (std::size_t index = 0; index < certificates.size(); ++index) {
            // The number is the position in the text: prefix "ca" with three certificates gives
            // ca-0, ca-1 and ca-2. Aliases therefore shift when an earlier certificate leaves the
            // store.
            entries.push_back(toEntry(target, store, std::string(aliasPrefix) + "-" + std::to_string(index),
                                      certificates[index]));
        }
        return entries;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to parse certificates from trust store " + std::string(store),
                                     std::current_exception());
    }
}

// The store name doubles as the source label given to the full reader.
TrustStoreEntry TrustStoreCertificateParser::parseDer(std::string_view target, std::string_view store,
                                                      std::string_view alias, std::string_view der) {
    try {
        // A key store's certificate is almost always plain DER: its listing
        // fields are read without the full parse. Anything else takes the full
        // reader, which gives the same entry or the failure.
        if (std::optional<CertificateSummary> summary = CertificateSummary::read(der)) {
            return entryOf(target, store, alias, std::move(*summary));
        }
        return toEntry(target, store, alias, CertificateCodec::read(der, store));
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to parse certificate from trust store " + std::string(store),
                                     std::current_exception());
    }
}

}  // namespace keldrow::cli::service::trust
