// What the certificate tools print and the trust services read: a certutil
// listing split into nickname and attribute columns, and the PEM text that
// certutil and security export. The first byte picks the reader.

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
            for (const std::string& column : FirefoxNssTrustInstaller::listingColumns(line)) {
                (void)keldrow::util::trim(column);
            }
        }
    } else {
        keldrow::fuzz::refusing(
            [&] { TrustStoreCertificateParser::parsePem("firefox", "store", "alias", rest); });
    }
    return 0;
}
