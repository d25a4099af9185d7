#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldrow::cli::service::trust {

// Finds a tool by name after candidate locations the caller names, then along
// PATH. Reads PATH and WINDIR afresh on every call and keeps nothing.
class ExecutableLocator {
  public:
    // The first regular file (links followed) executable by this process among
    // the candidates, then each non-blank PATH entry joined with the name, as an
    // absolute, normalised path. A path already tried is not tried again. The
    // name is used exactly as given: no extension is ever added.
    std::optional<std::filesystem::path> find(const std::string& name,
                                              const std::vector<std::filesystem::path>& candidates) const;

    // certutil.exe in the System32 directory under WINDIR (C:\Windows when
    // unset), else the first certutil.exe along PATH.
    std::optional<std::filesystem::path> findWindowsCertutil() const;

    // Windows PowerShell in its one place under the System32 directory of
    // WINDIR. It is never looked up along PATH or in the working directory,
    // where a planted powershell.exe would run in its stead.
    std::optional<std::filesystem::path> findWindowsPowerShell() const;

    // The System32 directory under WINDIR, or under C:\Windows when unset.
    static std::filesystem::path windowsSystemDirectory();
};

}  // namespace keldrow::cli::service::trust
