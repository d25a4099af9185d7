// libFuzzer entry for the leaf artifact archive walker: any bytes, any member
// headers. The walker may refuse input only with its two documented failures;
// anything else (a crash, a sanitizer report, another exception type, a member
// larger than its limit, members past their total or their number) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/service/leaf/LeafArchiveReader.h"

using keldrow::cli::service::leaf::LeafArchiveFormatError;
using keldrow::cli::service::leaf::LeafArchiveReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    LeafArchiveReader reader(archive);
    std::size_t members = 0;
    std::size_t total = 0;
    try {
        while (reader.next()) {
            const std::size_t bytes = reader.readBounded().size();
            total += bytes;
            if (bytes > LeafArchiveReader::memberLimit || total > LeafArchiveReader::totalLimit ||
                ++members > LeafArchiveReader::memberCountLimit) {
                std::abort();
            }
        }
    } catch (const LeafArchiveFormatError&) {
    } catch (const keldrow::util::ArgumentError&) {
    }
    return 0;
}
