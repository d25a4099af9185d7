#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/ca/LocalCaCatalog.h"
#include "util/FileOperations.h"

namespace keldrow::cli::service::ca {

// Reads and writes `catalog.json` in a scope directory: the index of the local
// root CAs of one origin, team and environment. Names are matched ignoring case.
// Nothing is cached; every operation but `write` reads the file anew.
//
// Failures are StateErrors: "Local CA catalog must not be a symbolic link: ",
// "Unable to read CA catalog: " or "Local CA catalog is malformed: " with the
// catalog path, and "Unable to write CA catalog"; the file stays as it was.
class LocalCaCatalogStore {
  public:
    explicit LocalCaCatalogStore(const util::FileOperations& files = util::FileOperations::posix())
        : files_(files) {}

    // An empty catalog when nothing is there (a dangling link included).
    model::ca::LocalCaCatalog load(const std::filesystem::path& directory) const;
    std::vector<model::ca::LocalCaRecord> list(const std::filesystem::path& directory) const;
    // The first record in file order with that name ignoring case.
    std::optional<model::ca::LocalCaRecord> findByName(const std::filesystem::path& directory,
                                                       std::optional<std::string_view> name) const;
    // Replaces every record of the same name ignoring case, sorts by name
    // (ordinal UTF-16, stable) and writes the file.
    void upsert(const std::filesystem::path& directory, const model::ca::LocalCaRecord& record) const;
    // Drops every record of that name ignoring case, keeps the order of the rest
    // and writes the file, also when nothing matched.
    void removeByName(const std::filesystem::path& directory, std::string_view name) const;
    // Creates the directory with its parents and writes the whole file.
    void write(const std::filesystem::path& directory, const model::ca::LocalCaCatalog& catalog) const;

    // The file's text: the pretty layout, the platform's line separator, no line
    // break after the final brace.
    static std::string render(const model::ca::LocalCaCatalog& catalog);
    // Fails with util::ArgumentError (or a JSON format error) for a document the
    // catalog refuses.
    static model::ca::LocalCaCatalog decode(std::string_view text);

    static constexpr std::string_view fileName = "catalog.json";
    // The catalog must be a regular file (links refused) of at most this size.
    static constexpr std::size_t maximumFileSize = 16 * 1024 * 1024;

  private:
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
