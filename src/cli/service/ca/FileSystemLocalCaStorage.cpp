#include "cli/service/ca/FileSystemLocalCaStorage.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/CaOriginStorageKey.h"
#include "cli/service/ca/CaPemCodec.h"
#include "cli/service/ca/LocalCaPaths.h"
#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/InterruptCleanup.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::ca {

namespace {

using model::ca::LocalCaRecord;

std::filesystem::path pathOf(std::string_view text) {
    // No file system takes a path with a NUL inside; it would be cut short there.
    if (text.find('\0') != std::string_view::npos) {
        throw util::ArgumentError("A path must not contain a NUL character");
    }
    return std::filesystem::path(text);
}

}  // namespace

FileSystemLocalCaStorage::FileSystemLocalCaStorage(std::string caHome, const util::FileOperations& files)
    : caHome_(std::move(caHome)), files_(files), catalog_(files) {}

std::filesystem::path FileSystemLocalCaStorage::resolveRootDirectory(const CaStorageRequest& request) const {
    if (request.storageImplementation() != id) {
        throw util::ArgumentError("Unsupported storage implementation for file system adapter: " +
                                  request.storageImplementation());
    }
    const std::string& location = request.storageLocation();
    const std::filesystem::path base =
        util::absoluteNormalized(pathOf(util::isBlank(location) ? caHome_ : location));
    const std::string originKey = CaOriginStorageKey::directoryName(request.origin());
    const auto& scope = request.requireScope();
    const std::filesystem::path scopeDirectory =
        util::absoluteNormalized(base / originKey / scope.team() / scope.environment());
    if (!LocalCaPaths::isUnder(scopeDirectory, base)) {
        throw util::StateError("CA storage scope escapes the configured CA home");
    }
    LocalCaPaths::rejectSymbolicLinks(base, scopeDirectory);
    return scopeDirectory;
}

void FileSystemLocalCaStorage::validateRecord(const LocalCaRecord& record, const CaStorageRequest& request,
                                              const std::filesystem::path& scopeDirectory,
                                              Links links) const {
    if (!record.name() || !record.certificatePath() || !record.privateKeyPath()) {
        throw util::StateError("Local CA catalog record is incomplete");
    }
    if (util::isBlank(record.origin())) {
        throw util::StateError("Local CA catalog record origin is missing");
    }
    if (record.origin() != request.origin().toString()) {
        throw util::StateError("Local CA catalog record origin does not match the requested origin");
    }
    if (record.scope() != request.requireScope()) {
        throw util::StateError("Local CA catalog record scope does not match the requested scope");
    }
    const std::filesystem::path caDirectory = LocalCaPaths::resolveCaDirectory(scopeDirectory, record.name());
    const std::filesystem::path certificate = util::absoluteNormalized(pathOf(*record.certificatePath()));
    const std::filesystem::path key = util::absoluteNormalized(pathOf(*record.privateKeyPath()));
    if (!LocalCaPaths::isUnder(certificate, caDirectory) || !LocalCaPaths::isUnder(key, caDirectory)) {
        throw util::StateError("Local CA catalog record points outside its CA directory");
    }
    if (links == Links::REFUSED) {
        refuseLinksOfCa(scopeDirectory, certificate, *record.name());
        refuseLinksOfCa(scopeDirectory, key, *record.name());
    }
}

void FileSystemLocalCaStorage::refuseLinksOfCa(const std::filesystem::path& scopeDirectory,
                                               const std::filesystem::path& target, const std::string& name) {
    // Below the scope directory lie only a CA's own directory and files, and a
    // remove of the name takes such a link away: the refusal says so.
    if (const auto link = LocalCaPaths::firstSymbolicLink(scopeDirectory, target)) {
        throw failure::CliUserMessageException(LocalCaPaths::linkRefusal(*link),
                                               failure::CliFailureReason::FILESYSTEM,
                                               "take the link away with `keldrow ca root remove --name " +
                                                   name + "`; what it names stays untouched.");
    }
}

std::optional<std::filesystem::path> FileSystemLocalCaStorage::linkInPlaceOf(
    const std::filesystem::path& scopeDirectory, std::string_view name) {
    if (!LocalCaPaths::isSafeSegment(name)) {
        return std::nullopt;
    }
    const std::filesystem::path caDirectory =
        LocalCaPaths::resolveCaDirectory(scopeDirectory, std::string(name));
    if (!LocalCaPaths::isSymbolicLink(caDirectory)) {
        return std::nullopt;
    }
    return caDirectory;
}

LocalCaRecord FileSystemLocalCaStorage::store(std::string_view name, std::string_view algorithm,
                                              const cert::x509::Certificate& certificate,
                                              const cert::x509::AsymmetricKey& privateKey,
                                              const util::SecretString& passphrase, util::Instant createdAt,
                                              std::string_view passphraseVerifier,
                                              model::ca::LocalCaProvenance provenance,
                                              const CaStorageRequest& request) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    const std::string caName(name);
    const std::filesystem::path caDirectory = LocalCaPaths::resolveCaDirectory(scopeDirectory, caName);
    // From the name check to the catalog entry, so that a run that creates a CA
    // at the same time neither takes this name nor loses its record. Under it,
    // what a killed create of this name left is no other run's work in progress.
    const util::FileLock lock = lockScope(scopeDirectory);
    clearInterruptedChanges(scopeDirectory);
    if (LocalCaPaths::exists(caDirectory)) {
        throw util::StateError("A local CA with this name already exists: " + caName);
    }
    // A dangling link in place of the new directory would take the files
    // elsewhere.
    refuseLinksOfCa(scopeDirectory, caDirectory, caName);
    const std::filesystem::path certificateFile = caDirectory / certificateFileName;
    const std::filesystem::path keyFile = caDirectory / privateKeyFileName;
    // The files are made in a hidden staging directory that takes the CA's name
    // in one step once complete, marked until its record is in the catalog: a
    // kill at any moment leaves nothing under the name but a marked directory,
    // which the next create of the name clears.
    std::filesystem::path staging;
    try {
        staging = files_.createTemporaryDirectory(scopeDirectory, stagingPrefix(caName));
        files_.writeExclusive(staging / incompleteMarkerName, "");
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to create local CA directory: " + caDirectory.string(),
                                     std::current_exception());
    }
    // The seam's removal of the staging directory ends with its move; from
    // there until the record is in the catalog an interrupt removes the CA's
    // directory instead, so that it never leaves one without a record.
    util::InterruptCleanup::Registration unrecorded;
    try {
        CaPemCodec::writeCertificate(certificate, staging / certificateFileName);
        CaPemCodec::writeEncryptedPrivateKey(privateKey, passphrase, staging / privateKeyFileName);
        files_.setPermissionsIfSupported(staging, util::AtomicFileWriter::defaultDirectoryPermissions());
        const auto step = util::InterruptCleanup::defer();
        files_.moveNoReplace(staging, caDirectory);
        unrecorded = util::InterruptCleanup::removeOnInterrupt(caDirectory);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    LocalCaRecord record(util::Uuid::random().toString(), caName, request.origin().toString(),
                         request.requireScope(), std::string(algorithm), certificateFile.string(),
                         keyFile.string(), CaPemCodec::subjectDn(certificate),
                         cert::x509::CertificateCodec::fingerprintSha256(certificate), createdAt.toString(),
                         std::string(passphraseVerifier), provenance);
    {
        // One step: an interrupt finds the CA either without its record, and
        // removes it, or recorded, and keeps it. The catalog's write waits for
        // nobody (the scope's lock is held already).
        const auto step = util::InterruptCleanup::defer();
        catalog_.upsert(scopeDirectory, record);
        unrecorded.release();
    }
    try {
        files_.remove(caDirectory / incompleteMarkerName);
    } catch (const std::system_error&) {
        // The record is in place: a marker left beside it is never looked at.
    }
    return record;
}

std::string FileSystemLocalCaStorage::stagingPrefix(std::string_view name) {
    return "." + std::string(name) + ".";
}

bool FileSystemLocalCaStorage::holdsOnlyCreateFiles(const std::filesystem::path& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        const bool known = name == certificateFileName || name == privateKeyFileName ||
                           name == incompleteMarkerName || name == removingMarkerName ||
                           // what an atomic write of either file stages through
                           util::AtomicFileWriter::isStagingNameFor(certificateFileName, name) ||
                           util::AtomicFileWriter::isStagingNameFor(privateKeyFileName, name);
        if (!known || !entry.is_regular_file(error) || entry.is_symlink(error)) {
            return false;
        }
    }
    return !error;
}

bool FileSystemLocalCaStorage::isStagingDirectoryName(std::string_view entryName) {
    // ".<name>." and six characters: never a CA's name, which starts with a letter or digit.
    constexpr std::size_t fresh = stagingFreshLength;
    if (entryName.size() < 2 + fresh + 1 || entryName.front() != '.' ||
        entryName[entryName.size() - fresh - 1] != '.') {
        return false;
    }
    return LocalCaPaths::isSafeSegment(entryName.substr(1, entryName.size() - fresh - 2));
}

bool FileSystemLocalCaStorage::isMarked(const std::filesystem::path& caDirectory) {
    std::error_code error;
    return std::filesystem::is_regular_file(
               std::filesystem::symlink_status(caDirectory / incompleteMarkerName, error)) ||
           std::filesystem::is_regular_file(std::filesystem::symlink_status(caDirectory / removingMarkerName, error));
}

std::vector<FileSystemLocalCaStorage::Interrupted> FileSystemLocalCaStorage::findInterruptedChanges(
    const std::filesystem::path& scopeDirectory) const {
    // Once the scope's lock is held every create and remove of the scope is
    // finished or dead: a staging directory, or a CA directory still marked and
    // without a record, is what a killed run left, whatever its name.
    std::vector<Interrupted> found;
    std::optional<model::ca::LocalCaCatalog> catalog;
    std::error_code error;
    for (std::filesystem::directory_iterator it(scopeDirectory, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& entry = it->path();
        const std::string entryName = entry.filename().string();
        // An entry that cannot be looked at is passed over, not the rest.
        std::error_code entryError;
        if (it->is_symlink(entryError) || !it->is_directory(entryError)) {
            continue;
        }
        // The cheap tests by name and marker first: a recorded CA's directory
        // is never listed.
        const bool staging = isStagingDirectoryName(entryName);
        if (!staging && (!LocalCaPaths::isSafeSegment(entryName) || !isMarked(entry))) {
            continue;
        }
        if (!holdsOnlyCreateFiles(entry)) {
            continue;
        }
        std::error_code markerError;
        Interrupted leftover{
            .directory = entry,
            .name = staging ? entryName.substr(1, entryName.size() - stagingFreshLength - 2) : entryName,
            .removal = std::filesystem::is_regular_file(
                std::filesystem::symlink_status(entry / removingMarkerName, markerError))};
        if (staging) {
            found.push_back(std::move(leftover));
            continue;
        }
        if (!catalog) {
            catalog = catalog_.load(scopeDirectory);
        }
        const auto& records = catalog->certificateAuthorities();
        if (std::none_of(records.begin(), records.end(), [&](const LocalCaRecord& record) {
                return record.name() && util::equalsIgnoreCase(*record.name(), entryName);
            })) {
            found.push_back(std::move(leftover));
        }
    }
    return found;
}

bool FileSystemLocalCaStorage::clearInterruptedChanges(const std::filesystem::path& scopeDirectory,
                                                       std::string_view removing) const {
    bool finished = false;
    for (const auto& leftover : findInterruptedChanges(scopeDirectory)) {
        LocalCaPaths::deleteDirectoryRecursively(leftover.directory, files_);
        finished = finished || (leftover.removal && util::equalsIgnoreCase(leftover.name, removing));
    }
    return finished;
}

bool FileSystemLocalCaStorage::holdsForRemoval(std::string_view name, const CaStorageRequest& request) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    if (const auto record = catalog_.findByName(scopeDirectory, name)) {
        validateRecord(*record, request, scopeDirectory, Links::TAKEN_AWAY);
        return true;
    }
    if (linkInPlaceOf(scopeDirectory, name)) {
        return true;
    }
    // Read without the lock: a remove of the name finishes it under the lock.
    const auto leftovers = findInterruptedChanges(scopeDirectory);
    return std::any_of(leftovers.begin(), leftovers.end(), [&](const Interrupted& leftover) {
        return leftover.removal && util::equalsIgnoreCase(leftover.name, name);
    });
}

void FileSystemLocalCaStorage::removeQuietly(const std::filesystem::path& directory) const {
    try {
        LocalCaPaths::deleteDirectoryRecursively(directory, files_);
    } catch (const std::exception&) {
        // The failure that matters is the one being reported; the next create
        // of the name clears what stays.
    }
}

util::FileLock FileSystemLocalCaStorage::lockScope(const std::filesystem::path& scopeDirectory) const {
    const std::filesystem::path lockFile = scopeDirectory / lockFileName;
    try {
        files_.createDirectories(scopeDirectory);
        util::FileLock lock = files_.lockExclusive(lockFile);
        // Every write of the catalog stages under this lock.
        util::AtomicFileWriter(files_).sweepStaging(scopeDirectory / LocalCaCatalogStore::fileName);
        return lock;
    } catch (const std::filesystem::filesystem_error&) {
        throw util::CausedStateError("Unable to lock the local CA catalog: " + lockFile.string(),
                                     std::current_exception());
    }
}

std::vector<LocalCaRecord> FileSystemLocalCaStorage::list(const CaStorageRequest& request) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    std::vector<LocalCaRecord> records = catalog_.list(scopeDirectory);
    for (const auto& record : records) {
        validateRecord(record, request, scopeDirectory);
    }
    return records;
}

std::optional<LocalCaRecord> FileSystemLocalCaStorage::findByName(std::string_view name,
                                                                  const CaStorageRequest& request) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    auto record = catalog_.findByName(scopeDirectory, name);
    if (record) {
        validateRecord(*record, request, scopeDirectory);
        dropMarkerOfRecordedCa(scopeDirectory, std::string(name));
    }
    return record;
}

void FileSystemLocalCaStorage::dropMarkerOfRecordedCa(const std::filesystem::path& scopeDirectory,
                                                      const std::string& name) const {
    // A create killed just after writing the record leaves its marker in the
    // CA's directory. With the record in place the CA is whole and no run
    // touches the marker again but to remove it, so no lock is needed; a
    // marker that cannot go now is never looked at while the record stands.
    const std::filesystem::path caDirectory = LocalCaPaths::resolveCaDirectory(scopeDirectory, name);
    std::error_code error;
    if (LocalCaPaths::isSymbolicLink(caDirectory) ||
        !std::filesystem::is_regular_file(
            std::filesystem::symlink_status(caDirectory / incompleteMarkerName, error))) {
        return;
    }
    try {
        files_.remove(caDirectory / incompleteMarkerName);
    } catch (const std::system_error&) {
        // Left for a later look-up: the CA is whole either way.
    }
}

void FileSystemLocalCaStorage::clear(std::string_view name, const CaStorageRequest& request) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    // A scope that does not exist holds nothing to clear and gets no lock file.
    std::optional<util::FileLock> lock;
    if (LocalCaPaths::exists(scopeDirectory)) {
        lock.emplace(lockScope(scopeDirectory));
    }
    // What killed creates and removes left goes, as at a create; a removal of
    // this name among them was confirmed once already and is now complete.
    const bool finished = lock && clearInterruptedChanges(scopeDirectory, name);
    const auto record = catalog_.findByName(scopeDirectory, name);
    if (!record) {
        if (finished) {
            return;
        }
        // A link where the CA's directory would be blocks every create of the name.
        if (const auto link = linkInPlaceOf(scopeDirectory, name)) {
            removeLink(*link);
            return;
        }
        throw util::StateError("No local CA found with name: " + std::string(name));
    }
    validateRecord(*record, request, scopeDirectory, Links::TAKEN_AWAY);
    // The CA's own directory, checked above, rather than wherever the record's
    // certificate path leads: a hand-edited path deeper inside would leave the
    // key behind, and one naming the directory itself would take its parent, the
    // whole scope.
    const std::filesystem::path caDirectory =
        LocalCaPaths::resolveCaDirectory(scopeDirectory, record->name());
    const bool linked = LocalCaPaths::isSymbolicLink(caDirectory);
    if (!linked && !LocalCaPaths::exists(caDirectory)) {
        // What a remove killed between the two steps of earlier versions left:
        // finishing it is all that is asked.
        catalog_.removeByName(scopeDirectory, name);
        return;
    }
    // Marked, then unrecorded, then moved to a staging name and deleted (a
    // link in the directory's place is unrecorded and then removed itself). A
    // reader never finds the record without the files. Once the record is
    // gone an interrupt finishes the removal; a kill leaves a marked directory
    // or a link without a record, or a staging directory, which a remove of
    // the name finishes (and any create or remove of the scope clears).
    if (!linked) {
        try {
            files_.writeExclusive(caDirectory / removingMarkerName, "");
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() != std::errc::file_exists) {
                throw util::CausedStateError("Unable to clear local CA directory: " + caDirectory.string(),
                                             std::current_exception());
            }
        }
    }
    util::InterruptCleanup::Registration unrecorded;
    {
        // One step: an interrupt finds the CA either recorded, and keeps it, or
        // without its record, and removes it.
        const auto step = util::InterruptCleanup::defer();
        unrecorded = util::InterruptCleanup::removeOnInterrupt(caDirectory);
        try {
            catalog_.removeByName(scopeDirectory, name);
        } catch (...) {
            unrecorded.release();
            throw;
        }
    }
    if (linked) {
        removeLink(caDirectory);
        return;
    }
    std::filesystem::path removed;
    try {
        removed = files_.createTemporaryDirectory(scopeDirectory, stagingPrefix(*record->name()));
        files_.moveAtomically(caDirectory, removed);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to clear local CA directory: " + caDirectory.string(),
                                     std::current_exception());
    }
    // The staging directory is the seam's to remove on an interrupt from here.
    unrecorded.release();
    LocalCaPaths::deleteDirectoryRecursively(removed, files_);
}

void FileSystemLocalCaStorage::removeLink(const std::filesystem::path& link) const {
    // The link itself goes, never what it names.
    try {
        files_.remove(link);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to clear local CA directory: " + link.string(),
                                     std::current_exception());
    }
}

template <class Read>
auto FileSystemLocalCaStorage::readMaterial(const LocalCaRecord& record, const CaStorageRequest& request,
                                            const Read& read) const {
    const std::filesystem::path scopeDirectory = resolveRootDirectory(request);
    validateRecord(record, request, scopeDirectory);
    try {
        return read();
    } catch (const std::exception&) {
        // A remove that ran since the record was read took the files with it.
        if (!catalog_.findByName(scopeDirectory, record.name())) {
            throw util::StateError("No local CA found with name: " + record.name().value_or(""));
        }
        throw;
    }
}

cert::x509::Certificate FileSystemLocalCaStorage::readCertificate(const LocalCaRecord& record,
                                                                  const CaStorageRequest& request) const {
    return readMaterial(record, request, [&] {
        return CaPemCodec::readCertificate(std::filesystem::path(*record.certificatePath()));
    });
}

cert::x509::AsymmetricKey FileSystemLocalCaStorage::readPrivateKey(const LocalCaRecord& record,
                                                                   const util::SecretString& passphrase,
                                                                   const CaStorageRequest& request) const {
    return readMaterial(record, request, [&] {
        return CaPemCodec::readPrivateKey(std::filesystem::path(*record.privateKeyPath()), passphrase, files_);
    });
}

}  // namespace keldrow::cli::service::ca
