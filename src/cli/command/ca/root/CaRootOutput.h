#pragma once

#include <string_view>

#include "cli/command/ca/CaStorageOptions.h"
#include "cli/model/ca/LocalCaRecord.h"

namespace keldrow::cli::command::ca::root {

// The console output that the `ca root` commands share.
class CaRootOutput {
  public:
    CaRootOutput() = delete;

    // The success line, then the stored record's protected material and the
    // `show` command to run next, with the storage options of the run. The
    // passphrase is never shown.
    static void storedRoot(std::string_view successLine, const model::ca::LocalCaRecord& record,
                           const CaStorageOptions& storage);

    // An empty line on standard output, between the rows.
    static void emptyLine();
};

}  // namespace keldrow::cli::command::ca::root
