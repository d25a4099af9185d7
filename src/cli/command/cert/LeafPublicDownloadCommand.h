#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "client/BaseUrl.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::leaf {
class LeafCommandService;
}

namespace keldrow::cli::command::cert {

// The twins `cert download certificate` and `cert download chain`: after the
// issuance is found in the selected scope, its public PEM is saved as
// "leaf-" + id + suffix in `--out-dir` through the public-material writer,
// which refuses private keys and existing files without `--force`.
class LeafPublicDownloadCommand : public command::CliScopedCommandSupport {
  public:
    struct Texts {
        std::string_view name;
        std::string_view description;
        std::string_view outDirDescription;
        std::string_view forceDescription;
        std::string_view spinner;
        std::string_view suffix;
        std::string_view success;
        std::string_view failureAction;
        std::string_view logCategory;
    };

    void run() final;

  protected:
    explicit LeafPublicDownloadCommand(const Texts& texts);
    void declareOptions(CliCommandDeclaration& declaration) final;

    // The twin's own download.
    virtual std::string download(service::leaf::LeafCommandService& leaves, const client::BaseUrl& baseUrl,
                                 const util::Uuid& issuanceId) = 0;

  private:
    Texts texts_;
    std::optional<util::Uuid> issuanceId_;
    std::filesystem::path outDir_ = ".";
    bool force_ = false;
};

}  // namespace keldrow::cli::command::cert
