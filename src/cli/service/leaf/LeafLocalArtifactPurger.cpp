/*
 * Finds the one local directory that belongs to an issuance and removes it. The search filters the
 * direct children by type, then by name, then by manifest content, and demands exactly one
 * survivor before the tree removal is called. Nothing is deleted until the whole parent has been
 * scanned.
 */
#include "cli/service/leaf/LeafLocalArtifactPurger.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "cli/service/leaf/LeafArtifactTree.h"
#include "util/Errors.h"
#include "util/Paths.h"
#include "util/Record.h"

namespace keldrow::cli::service::leaf {

namespace fs = std::filesystem;

fs::path LeafLocalArtifactPurger::purge(const fs::path& outputDirectory, const util::Uuid& issuanceId) const {
    const fs::path parent = util::absoluteNormalized(outputDirectory);
    std::error_code error;
    // The error_code overload turns a failed lookup into false, so it ends in the same
    // ArgumentError as a missing directory.
    if (!fs::is_directory(parent, error)) {
        throw util::ArgumentError("local artifact parent directory does not exist: " + parent.string());
    }
    const fs::path directory = findArtifactDirectory(parent, issuanceId);
    deleteTree(directory);
    return directory;
}

fs::path LeafLocalArtifactPurger::findArtifactDirectory(const fs::path& parent,
                                                        const util::Uuid& issuanceId) {
    const std::string id = issuanceId.toString();
    const std::string suffix = "-" + id;
    std::vector<fs::path> matches;
    for (const auto& entry : fs::directory_iterator(parent)) {
        // This status describes the entry itself, so a link to a directory is skipped rather than
        // taken for one.
        const auto status = entry.symlink_status();
        if (!fs::is_directory(status) || fs::is_symlink(status)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        // The length test stops both patterns from sharing a hyphen. With a 36-character id the
        // suffix has 37, so a name needs at least 42; "leaf-" followed directly by the id has 41
        // and is rejected, though it passes both other tests.
        if (name.size() < 5 + suffix.size() || !name.starts_with("leaf-") || !name.ends_with(suffix)) {
            continue;
        }
        if (manifestMatches(entry.path(), issuanceId)) {
            matches.push_back(entry.path());
        }
    }
    if (matches.empty()) {
        throw util::ArgumentError("local artifact directory was not found for issuance " + id);
    }
    // Scanning on after a first match is what makes an ambiguous result visible here.
    if (matches.size() > 1) {
        throw util::ArgumentError("multiple local artifact directories match issuance " + id);
    }
    return matches.front();
}

bool LeafLocalArtifactPurger::manifestMatches(const fs::path& directory, const util::Uuid& issuanceId) {
    const fs::path manifest = directory / manifestFileName;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(manifest, error))) {
        return false;
    }
    try {
        std::ifstream in(manifest, std::ios::binary);
        if (!in) {
            return false;
        }
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const util::Json json = util::parseJson(text);
        if (!json.is_object() || !json.contains("issuanceId")) {
            return false;
        }
        const util::Json& member = json["issuanceId"];
        if (member.is_null() || member.is_structured()) {
            return false;
        }
        // A number or boolean is compared by its JSON text, so 42 becomes "42" and does not match.
        const std::string value = member.is_string() ? member.get<std::string>() : member.dump();
        return value == issuanceId.toString();
    } catch (const std::exception&) {
        return false;
    }
}

void LeafLocalArtifactPurger::deleteTree(const fs::path& directory) {
    LeafArtifactTree::remove(directory, LeafArtifactTree::Links::REFUSE,
                             "unable to purge local leaf artifacts", manifestFileName);
}

}  // namespace keldrow::cli::service::leaf
