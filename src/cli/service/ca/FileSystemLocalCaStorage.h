#pragma once

#include <filesystem>
#include <string>

#include "cli/service/ca/LocalCaCatalogStore.h"
#include "cli/service/ca/LocalCaStorage.h"
#include "util/FileOperations.h"

namespace keldrow::cli::service::ca {

// The local CA store on disk, implementation "fs":
//
//     {CA home}/{origin key}/{team}/{environment}/catalog.json
//     {CA home}/{origin key}/{team}/{environment}/{name}/root-ca-cert.pem
//     {CA home}/{origin key}/{team}/{environment}/{name}/root-ca-key-encrypted.pem
//
// The CA home is the request's location, else the configured one. No path may
// leave the CA home, and no symbolic link may stand anywhere from the CA home
// down to a path the store touches. Everything keeps the platform's default
// permissions but the encrypted keys, which are owner-only. Nothing written
// before a failure is undone.
//
// Runs of the program may work on one scope at once: every change of a scope's
// catalog and CA directories happens under an advisory lock on its
// ".catalog.lock", so that none is lost. Readers need no lock, since the
// catalog is replaced whole. A CA's directory is staged under a hidden name
// (".{name}.XXXXXX") and moved into place complete, so that a create killed at
// any moment leaves its name free for the next create. A remove marks the
// directory (".removing"), drops the record, then moves the directory to a
// staging name and deletes it, so that a reader never finds a record without
// its files; an interrupt past the record finishes the removal, and what a
// kill leaves the next create or remove of the scope clears. A link at a CA's
// directory or files is refused, naming the remove, which takes the link away
// itself and never what it names.
class FileSystemLocalCaStorage final : public LocalCaStorage {
  public:
    // `caHome` is the configured `keldrow.cli.ca.home`.
    explicit FileSystemLocalCaStorage(std::string caHome,
                                      const util::FileOperations& files = util::FileOperations::posix());

    void clear(std::string_view name, const CaStorageRequest& request) const override;
    std::optional<model::ca::LocalCaRecord> findByName(std::string_view name,
                                                       const CaStorageRequest& request) const override;
    bool holdsForRemoval(std::string_view name, const CaStorageRequest& request) const override;
    std::string implementationId() const override { return std::string(id); }
    std::vector<model::ca::LocalCaRecord> list(const CaStorageRequest& request) const override;
    cert::x509::Certificate readCertificate(const model::ca::LocalCaRecord& record,
                                            const CaStorageRequest& request) const override;
    cert::x509::AsymmetricKey readPrivateKey(const model::ca::LocalCaRecord& record,
                                             const util::SecretString& passphrase,
                                             const CaStorageRequest& request) const override;
    model::ca::LocalCaRecord store(std::string_view name, std::string_view algorithm,
                                   const cert::x509::Certificate& certificate,
                                   const cert::x509::AsymmetricKey& privateKey,
                                   const util::SecretString& passphrase, util::Instant createdAt,
                                   std::string_view passphraseVerifier,
                                   model::ca::LocalCaProvenance provenance,
                                   const CaStorageRequest& request) const override;

    // The scope directory of the request, checked (implementation, escape,
    // links) and not created.
    std::filesystem::path resolveRootDirectory(const CaStorageRequest& request) const;

    // Whether a link at a CA's directory or below it refuses the record. A
    // removal takes such a link away itself, never what it names.
    enum class Links { REFUSED, TAKEN_AWAY };

    // Refuses a record that is incomplete, of another origin or scope, pointing
    // outside its CA directory or (unless taken away) reached through a link.
    void validateRecord(const model::ca::LocalCaRecord& record, const CaStorageRequest& request,
                        const std::filesystem::path& scopeDirectory, Links links = Links::REFUSED) const;

    static constexpr std::string_view id = "fs";
    static constexpr std::string_view certificateFileName = "root-ca-cert.pem";
    static constexpr std::string_view privateKeyFileName = "root-ca-key-encrypted.pem";
    // Beside the catalog; its leading dot keeps it apart from every CA name.
    static constexpr std::string_view lockFileName = ".catalog.lock";
    // In a CA directory from its staging until its record is in the catalog.
    static constexpr std::string_view incompleteMarkerName = ".incomplete";
    // In a CA directory from the start of its removal.
    static constexpr std::string_view removingMarkerName = ".removing";

  private:
    // What a create or a remove killed before its end left: a staging
    // directory, or a CA directory still marked and without a record.
    struct Interrupted {
        std::filesystem::path directory;
        // The CA's name, also of a staging directory.
        std::string name;
        // Left by a remove, which had dropped the record.
        bool removal = false;
    };

    // ".<name>.", the prefix of the hidden directory a create or a remove of
    // the name stages in; six random characters follow.
    static std::string stagingPrefix(std::string_view name);
    static constexpr std::size_t stagingFreshLength = 6;
    // Nothing in the directory but regular files a create writes.
    static bool holdsOnlyCreateFiles(const std::filesystem::path& directory);
    // ".<name>.XXXXXX", what a create or a remove stages in.
    static bool isStagingDirectoryName(std::string_view entryName);
    // Holds the marker of a create or of a remove.
    static bool isMarked(const std::filesystem::path& caDirectory);
    // The staging directories and the CA directories still marked and without
    // a record, of any name, that hold only what a create or a remove writes.
    std::vector<Interrupted> findInterruptedChanges(const std::filesystem::path& scopeDirectory) const;
    // Under the scope's lock, where they are what only a killed create or
    // remove leaves: removes them all. True when a removal of `removing` was
    // among them.
    bool clearInterruptedChanges(const std::filesystem::path& scopeDirectory,
                                 std::string_view removing = {}) const;
    // Reads a recorded CA's material; a failure after a parallel remove took
    // the record is that CA's absence.
    template <class Read>
    auto readMaterial(const model::ca::LocalCaRecord& record, const CaStorageRequest& request,
                      const Read& read) const;
    // Takes away the marker a create killed after its record left beside the CA.
    void dropMarkerOfRecordedCa(const std::filesystem::path& scopeDirectory, const std::string& name) const;
    void removeQuietly(const std::filesystem::path& directory) const;
    // The link itself, never what it names.
    void removeLink(const std::filesystem::path& link) const;
    // Refuses a link from the scope directory down to `target`, a CA's own
    // directory or file, with a failure that names it and the remove that
    // takes it away.
    static void refuseLinksOfCa(const std::filesystem::path& scopeDirectory,
                                const std::filesystem::path& target, const std::string& name);
    // The CA directory of the name when a link stands there.
    static std::optional<std::filesystem::path> linkInPlaceOf(const std::filesystem::path& scopeDirectory,
                                                              std::string_view name);

    // Creates the scope directory and waits for the scope's lock. StateError
    // "Unable to lock the local CA catalog: " and the lock file's path.
    util::FileLock lockScope(const std::filesystem::path& scopeDirectory) const;

    std::string caHome_;
    const util::FileOperations& files_;
    LocalCaCatalogStore catalog_;
};

}  // namespace keldrow::cli::service::ca
