/*
 * Builds the value that carries a leaf's ZIP, refusing an empty one at construction, and describes
 * it in one line of text.
 */
#include "client/LeafArtifactDownload.h"

#include "util/Errors.h"

namespace keldrow::client {

LeafArtifactDownload::LeafArtifactDownload(std::optional<util::Uuid> issuanceId,
                                           std::span<const std::uint8_t> archive)
    : issuanceId_(issuanceId), archive_(archive.begin(), archive.end()) {
    if (archive_.empty()) {
        throw util::ArgumentError("leaf artifact ZIP is empty");
    }
}

std::string LeafArtifactDownload::toString() const {
    // Without an identifier and with 3 bytes this gives "LeafArtifactDownload[issuanceId=null,
    // archive=3 bytes]".
    return "LeafArtifactDownload[issuanceId=" + (issuanceId_ ? issuanceId_->toString() : "null") +
           ", archive=" + std::to_string(archive_.size()) + " bytes]";
}

std::ostream& operator<<(std::ostream& out, const LeafArtifactDownload& download) {
    return out << download.toString();
}

}  // namespace keldrow::client
