#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CliCommand.h"
#include "cli/service/trust/TrustCertificate.h"
#include "cli/service/trust/TrustInstallationService.h"
#include "cli/service/trust/TrustTarget.h"

namespace keldrow::cli::command::ca::trust {

// The common flow of `ca trust install|verify|remove`: check the target
// options, read and confirm the CA file, resolve the stores, show what is about
// to happen, then let the command act on each store in turn. Nothing is read
// from a store before the request passed its checks. These commands work
// offline, so they take none of the server options.
class CaTrustOperationCommand : public CliCommand {
  public:
    using CliCommand::CliCommand;

    void declare(CliCommandDeclaration& declaration) override;
    void run() final;

  protected:
    using Service = service::trust::TrustInstallationService;
    using Target = service::trust::TrustTarget;

    virtual void execute(const Service& service, const std::vector<Target>& targets,
                         const service::trust::TrustCertificate& certificate) = 0;
    // The command's word, for the failure's action text.
    virtual std::string_view operation() const = 0;
    // The class name that the command's log lines carry.
    virtual std::string_view logCategory() const = 0;

    const Service::ProfilePath& profile() const { return profilePath_; }

    // The store's remark on how it holds the certificate, as an information
    // line after the outcome line it explains; nothing when there is none.
    static void showRemark(const service::trust::TrustStorePresence& presence);

    // Called once a store was changed ("added to", "removed from"): a later
    // failure of the run names the change instead of reporting that nothing
    // changed.
    void storeChanged(std::string_view change, std::string_view target);

  private:
    void validateTarget(Target target) const;

    std::string targetOption_ = "auto";
    bool javaTrust_ = false;
    std::filesystem::path certificatePath_;
    std::string confirmationFingerprint_;
    std::optional<std::filesystem::path> profile_;
    Service::ProfilePath profilePath_;
    std::string change_;
    std::vector<std::string> changedTargets_;
};

}  // namespace keldrow::cli::command::ca::trust
