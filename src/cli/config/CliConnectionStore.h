#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/config/CliConnectionProfile.h"
#include "cli/failure/CliConfigurationException.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/persistence/TlsTrustProfileStore.h"
#include "util/AtomicFileWriter.h"
#include "util/FileOperations.h"

namespace keldrow::cli::config {

// The connection file: per server origin the stored team code, environment and
// TLS trust decision, and the active origin. Every query reads and validates the
// whole file; every change is one `update`: it reads the file, decides from what
// the file holds then and rewrites it whole through the atomic writer, holding
// the file's update lock from the read to the replace, so that parallel runs
// lose none of each other's changes (readers need no lock: the file is replaced
// whole). The file must be a regular file (links followed) of at most
// `maximumFileSize` bytes. Nothing of the file is cached, and no
// operation repairs an invalid file: each fails with the same message until the
// user corrects or removes it. Every failure is a failure::CliConfigurationException.
class CliConnectionStore : public client::tls::persistence::TlsTrustProfileStore {
  public:
    // The stored connections in file order, an origin added by a change last.
    using Connections = std::vector<std::pair<client::tls::origin::TlsOrigin, CliConnectionProfile>>;

    // Over the configured path text (`keldrow.cli.preferences.path`). A text that
    // names no path fails with util::ArgumentError.
    static CliConnectionStore forConfiguredPath(
        std::string_view text, const util::FileOperations& files = util::FileOperations::posix());

    // The path is made absolute against the working directory and normalised.
    explicit CliConnectionStore(const std::filesystem::path& path,
                                const util::FileOperations& files = util::FileOperations::posix());

    // What the file holds, as a change sees it under the lock.
    struct State {
        Connections connections;
        std::optional<client::tls::origin::TlsOrigin> activeOrigin;
    };

    // Whether a scope change makes its origin the active one.
    enum class Activation {
        ALWAYS,
        // only while no origin is active: a parallel run's choice stays
        WHEN_NONE_ACTIVE,
        // the stored active origin stays, also when there is none
        NEVER,
    };

    // The one change step of the file: takes its update lock, reads the file,
    // hands what it holds to `change`, which edits it and returns whether to
    // write it, and writes it whole. A failure of `change` passes unchanged and
    // writes nothing.
    void update(const std::function<bool(State&)>& change);

    // Sets the origin's team code and environment in `state`: a given value as
    // given, an absent one as stored, or `fallback` where none is stored; a new
    // origin gets system trust and is added last.
    static void setScope(State& state, const client::tls::origin::TlsOrigin& origin,
                         std::optional<std::string> teamCode, std::optional<std::string> environment,
                         const std::optional<std::string>& fallback = std::nullopt);

    // Absent for an origin that is not https, without reading the file; a stored
    // https connection in SYSTEM mode gives a SYSTEM profile.
    std::optional<client::tls::profile::TlsTrustProfile> findTlsProfile(
        const client::tls::origin::TlsOrigin& origin) override;

    // One profile per stored https origin; http entries are left out.
    std::vector<client::tls::profile::TlsTrustProfile> listTlsProfiles() override;

    // Keeps the origin's team code and environment and the stored active origin;
    // with none stored, the profile's origin becomes active.
    void updateTlsProfile(const client::tls::origin::TlsOrigin& origin, const ProfileChange& change) override;

    // False, and no write, when the origin has no TOFU or TRUST_STORE entry. An
    // entry that holds a scope stays, with system trust; any other goes.
    bool removeTlsProfile(const client::tls::origin::TlsOrigin& origin) override;

    // The stored active origin, checked against the stored connections.
    std::optional<client::tls::origin::TlsOrigin> activeOrigin();

    std::optional<CliConnectionProfile> find(const client::tls::origin::TlsOrigin& origin);

    // Every stored connection; empty when there is no file.
    Connections load();

    const std::filesystem::path& path() const { return path_; }

    // `setScope` in one `update`, the origin made active as `activation` says.
    void putScope(const client::tls::origin::TlsOrigin& origin, std::optional<std::string> teamCode,
                  std::optional<std::string> environment, Activation activation,
                  const std::optional<std::string>& fallback = std::nullopt);

    static constexpr std::size_t maximumFileSize = 1024 * 1024;

  private:
    State loadSnapshot();
    // The lock of a change; a failure to take it is a failure to save.
    util::FileLock lockForUpdate();
    void save(const Connections& connections,
              const std::optional<client::tls::origin::TlsOrigin>& activeOrigin);
    std::string pathText() const { return path_.string(); }

    std::filesystem::path path_;
    const util::FileOperations& files_;
    util::AtomicFileWriter writer_;
};

}  // namespace keldrow::cli::config
