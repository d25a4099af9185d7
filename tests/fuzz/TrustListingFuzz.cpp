// What the certificate tools print and the trust services read: a certutil
// listing read into nicknames and trust attributes, and the PEM text that
// certutil and security export. The first byte picks the reader.

#include <cstdlib>

#include "FuzzSupport.h"
#include "cli/service/trust/FirefoxNssTrustInstaller.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "util/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace keldrow::cli::service::trust;
    if (size == 0) {
        return 0;
    }
    const auto rest = keldrow::fuzz::text(data + 1, size - 1);
    if ((data[0] & 1) != 0) {
        for (const std::string& line : keldrow::util::splitLines(rest)) {
            if (const auto entry = FirefoxNssTrustInstaller::listingEntry(line)) {
                // What is read back is a part of the line, never a byte more.
                if (line.compare(0, entry->nickname.size(), entry->nickname) != 0 ||
                    line.find(entry->trust, entry->nickname.size()) == std::string::npos) {
                    std::abort();
                }
            }
        }
    } else {
        keldrow::fuzz::refusing(
            [&] { TrustStoreCertificateParser::parsePem("firefox", "store", "alias", rest); });
    }
    return 0;
}
