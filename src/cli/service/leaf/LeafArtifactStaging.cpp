#include "cli/service/leaf/LeafArtifactStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "cli/service/leaf/LeafArchiveReader.h"
#include "cli/service/leaf/LeafArtifactDirectoryExistsError.h"
#include "cli/service/leaf/LeafArtifactTree.h"
#include "cli/service/leaf/LeafOutputNotDirectoryError.h"
#include "util/Errors.h"
#include "util/InterruptCleanup.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::leaf {

namespace fs = std::filesystem;

namespace {

constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t defaultFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

[[noreturn]] void failErrno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    void close(const fs::path& path) {
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) {
            failErrno("cannot close", path, errno);
        }
    }

  private:
    int fd_;
};

void writeAll(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failErrno("cannot write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

[[noreturn]] void unsafePath() {
    throw util::ArgumentError("leaf artifact ZIP contains an unsafe path");
}

[[noreturn]] void duplicateEntry() {
    throw util::ArgumentError("leaf artifact ZIP contains a duplicate entry");
}

// The member's target below the root, folded lexically; refuses every name
// that could mean something else than a plain relative path inside the root.
fs::path memberTarget(const fs::path& root, const std::string& name) {
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos ||
        !util::isValidUtf8(name)) {
        unsafePath();
    }
    // Other readers drop a ".." segment and keep the one before it, where folding
    // would drop both: "a/../b" is "a/b" to them and "b" here.
    for (const fs::path& segment : fs::path(name)) {
        if (segment == "..") {
            unsafePath();
        }
    }
    fs::path target = (root / fs::path(name)).lexically_normal();
    if (!target.has_filename()) {
        target = target.parent_path();
    }
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty()) {
        unsafePath();
    }
    if (relative == ".") {
        duplicateEntry();  // the root itself, which exists
    }
    if (*relative.begin() == "..") {
        unsafePath();
    }
    return target;
}

// The output directory, or a directory above it, that is something else: named,
// so that the user is told of the file in the way. Links are followed, as in
// making the directories; a link that leads nowhere, or round a loop, is named
// itself.
void refuseNonDirectory(const util::FileOperations& files, const fs::path& outputRoot) {
    using Kind = LeafOutputNotDirectoryError::Kind;
    for (fs::path path = outputRoot; !path.empty(); path = path.parent_path()) {
        fs::file_status status;
        bool loops = false;
        try {
            status = files.status(path);
        } catch (const fs::filesystem_error& failure) {
            // Nothing to name here unless a link loops; a path above may still be in the way.
            loops = failure.code() == std::errc::too_many_symbolic_link_levels;
        }
        if (status.type() == fs::file_type::directory) {
            return;
        }
        if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::none) {
            throw LeafOutputNotDirectoryError(
                path, status.type() == fs::file_type::regular ? Kind::FILE : Kind::OTHER);
        }
        try {
            if (fs::is_symlink(files.linkStatus(path))) {
                throw LeafOutputNotDirectoryError(path, loops ? Kind::LINK_LOOP : Kind::DANGLING_LINK);
            }
        } catch (const fs::filesystem_error&) {
        }
        if (path == path.parent_path()) {
            return;
        }
    }
}

void refuseMemberNamed(const fs::path& directory, std::string_view name) {
    std::error_code error;
    if (fs::symlink_status(directory / name, error).type() != fs::file_type::not_found) {
        throw util::ArgumentError("leaf artifact ZIP contains a member named " + std::string(name));
    }
}

bool isInside(const fs::path& root, const fs::path& target) {
    const fs::path relative = target.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

bool LeafArtifactStaging::isPrivateMember(std::string_view fileName) {
    return fileName == privateKeyFileName || fileName.ends_with(".p12");
}

fs::path LeafArtifactStaging::stageAndMoveArchive(std::string_view archive,
                                                  const fs::path& outputDirectory) const {
    return unpackAndMove(
        archive, outputDirectory, [](const fs::path&) {}, [] {});
}

LeafArtifactStaging::Published LeafArtifactStaging::publish(
    std::string_view archive, const fs::path& outputDirectory,
    const std::optional<util::SecretString>& generatedPassword, const std::function<void()>& inPlace) const {
    bool withPassword = false;
    // Everything goes in before the one move, so the directory appears complete
    // or not at all.
    const fs::path directory = unpackAndMove(
        archive, outputDirectory,
        [&](const fs::path& source) {
            withPassword = generatedPassword && holdsFile(source, pkcs12FileName);
            // A member under a name written here would be replaced, and the
            // directory would not hold what the archive does.
            refuseMemberNamed(source, archiveFileName);
            if (withPassword) {
                refuseMemberNamed(source, passwordFileName);
            }
            writeArchiveCopy(source, archive);
            if (withPassword) {
                writeSecretFile(source / passwordFileName, *generatedPassword);
            }
        },
        inPlace);
    Published published{directory, directory / archiveFileName, std::nullopt};
    if (withPassword) {
        published.passwordFile = directory / passwordFileName;
    }
    return published;
}

fs::path LeafArtifactStaging::unpackAndMove(std::string_view archive, const fs::path& outputDirectory,
                                            const std::function<void(const fs::path&)>& complete,
                                            const std::function<void()>& inPlace) const {
    const fs::path outputRoot = util::absoluteNormalized(outputDirectory);
    try {
        files_.createDirectories(outputRoot);
    } catch (const fs::filesystem_error&) {
        refuseNonDirectory(files_, outputRoot);
        throw;
    }
    const fs::path staging = files_.createTemporaryDirectory(outputRoot, stagingPrefix);
    fs::path target;
    try {
        const fs::path stagingRoot = extractArchive(archive, staging);
        const fs::path source = singleArtifactDirectory(stagingRoot);
        const std::string name = source == stagingRoot ? std::string(clientDirectoryPrefix) +
                                                             util::Uuid::random(random_).toString()
                                                       : source.filename().string();
        target = (outputRoot / name).lexically_normal();
        const auto refuse = [&] { throw LeafArtifactDirectoryExistsError(target); };
        std::error_code error;
        if (!isInside(outputRoot, target) ||
            fs::symlink_status(target, error).type() != fs::file_type::not_found) {
            refuse();
        }
        complete(source);
        // One move that never replaces: a target made meanwhile by someone else
        // stays as it is. What the caller keeps of the interrupt clean-up ends
        // in the same step, so an interrupt sees the directory in place or not.
        try {
            const auto step = util::InterruptCleanup::defer();
            files_.moveNoReplace(source, target);
            inPlace();
        } catch (const fs::filesystem_error& failure) {
            if (failure.code() == std::errc::file_exists) {
                refuse();
            }
            throw;
        }
    } catch (...) {
        discardStaging(staging);
        throw;
    }
    discardStaging(staging);
    return target;
}

fs::path LeafArtifactStaging::extractArchive(std::string_view archive,
                                             const fs::path& stagingDirectory) const {
    if (archive.empty() || archive.size() > archiveLimit) {
        throw util::ArgumentError(std::string(LeafArchiveReader::archiveLimitMessage));
    }
    try {
        files_.createDirectories(stagingDirectory);
        const fs::path root = util::absoluteNormalized(stagingDirectory);
        std::unordered_set<std::string> madeDirectories;
        LeafArchiveReader reader(archive);
        while (reader.next()) {
            if (reader.isDirectory()) {
                continue;
            }
            const fs::path target = memberTarget(root, reader.name());
            const fs::path parent = target.parent_path();
            if (parent != root && madeDirectories.insert(parent.native()).second) {
                files_.createDirectories(parent);
            }
            const bool keepPrivate = isPrivateMember(target.filename().native());
            // One file step: an interrupt's clean-up never finds a member half
            // written, nor one written after it started.
            const auto step = util::InterruptCleanup::defer();
            // Created here and now, never through an existing name or a link, and
            // private keys owner-only from the first byte.
            Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 keepPrivate ? ownerOnly : defaultFileMode));
            if (fd.get() < 0) {
                if (errno == EEXIST) {
                    duplicateEntry();
                }
                failErrno("cannot create", target, errno);
            }
            std::string data = reader.readBounded();
            writeAll(fd.get(), data, target);
            fd.close(target);
            if (keepPrivate) {
                util::wipe(data);
                // Created owner-only already; this keeps it so whatever the umask.
                setPrivatePermissions(target);
            }
        }
        return root;
    } catch (const util::ArgumentError&) {
        throw;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to extract leaf artifact ZIP", std::current_exception());
    }
}

fs::path LeafArtifactStaging::singleArtifactDirectory(const fs::path& directory) {
    fs::directory_iterator it(directory);
    if (it == fs::directory_iterator()) {
        return directory;
    }
    const fs::directory_entry only = *it;
    if (++it != fs::directory_iterator()) {
        return directory;
    }
    const auto status = only.symlink_status();
    return fs::is_directory(status) ? only.path() : directory;
}

void LeafArtifactStaging::deleteTree(const fs::path& directory) {
    LeafArtifactTree::remove(directory, LeafArtifactTree::Links::REMOVE,
                             "Unable to remove temporary leaf artifact directory");
}

void LeafArtifactStaging::discardStaging(const fs::path& staging) const {
    deleteTree(staging);
    // Gone already; this takes back its registration with the interrupt clean-up.
    files_.remove(staging);
}

void LeafArtifactStaging::setPrivatePermissions(const fs::path& file) const {
    files_.setPermissionsIfSupported(file, fs::perms::owner_read | fs::perms::owner_write);
}

fs::path LeafArtifactStaging::writeArchiveCopy(const fs::path& directory, std::string_view archive) const {
    const fs::path file = directory / archiveFileName;
    writeOwnerOnly(file, archive);
    return file;
}

void LeafArtifactStaging::writeSecretFile(const fs::path& file, const util::SecretString& secret) const {
    writeOwnerOnly(file, secret.reveal());
}

bool LeafArtifactStaging::holdsFile(const fs::path& directory, std::string_view fileName) const {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(directory / fileName, error));
}

void LeafArtifactStaging::writeOwnerOnly(const fs::path& file, std::string_view content) const {
    // An owner-only temporary sibling moved over the name: the content is never
    // readable by others and never half written.
    const fs::path temporary = files_.writeTemporary(file.parent_path(), ".keldrow-leaf-", ".tmp", content);
    try {
        files_.moveAtomically(temporary, file);
    } catch (...) {
        try {
            files_.remove(temporary);
        } catch (const std::exception&) {
            // The failure that matters is the one being reported.
        }
        throw;
    }
}

}  // namespace keldrow::cli::service::leaf
