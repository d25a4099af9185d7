#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/FileOperations.h"
#include "util/RandomSource.h"
#include "util/Secret.h"

namespace keldrow::cli::service::leaf {

// Unpacks the server's leaf artifact ZIP, which is untrusted, into a new
// directory under the user's output directory, and writes the files the leaf
// commands add beside it.
//
// The archive is bounded in size, and so are each member, all members together
// and their number; a body that is not a complete ZIP archive is refused
// (LeafArchiveReader). Member names may not leave the staging area, hold a ".."
// segment (which other readers drop alone), carry a backslash or a NUL, or
// repeat; only regular files and directories are created, never a link, and
// never through one. Everything is unpacked into an owner-only staging directory
// ".leaf-download-" + a unique suffix inside the output directory and published
// by one move that never replaces anything, so no partly unpacked artifact
// directory is ever visible under its final name; an interrupt of the run
// before that move removes the staging directory (util::InterruptCleanup), so
// the artifact directory is complete or absent. The staging directory is gone
// after every outcome. "leaf-key.pem", every "*.p12", the saved archive and the
// password file are owner-only (rw-------) from the moment they exist.
class LeafArtifactStaging {
  public:
    // What `publish` wrote, as absolute paths.
    struct Published {
        std::filesystem::path directory;
        std::filesystem::path archive;
        std::optional<std::filesystem::path> passwordFile;
    };

    static constexpr std::size_t archiveLimit = 8'388'608;
    static constexpr std::string_view stagingPrefix = ".leaf-download-";
    static constexpr std::string_view clientDirectoryPrefix = "leaf-localhost-";
    static constexpr std::string_view archiveFileName = "leaf-artifacts.zip";
    static constexpr std::string_view certificateFileName = "leaf-cert.pem";
    static constexpr std::string_view privateKeyFileName = "leaf-key.pem";
    static constexpr std::string_view pkcs12FileName = "localhost.p12";
    static constexpr std::string_view passwordFileName = "localhost.p12.password";

    explicit LeafArtifactStaging(const util::FileOperations& files = util::FileOperations::posix(),
                                 const util::RandomSource& random = util::RandomSource::system())
        : files_(files), random_(random) {}
    virtual ~LeafArtifactStaging() = default;

    // Unpacks the archive and returns the published artifact directory, absolute
    // and normalised: the archive's single top-level directory under its own
    // name, else "leaf-localhost-" + a random UUID. The output directory is
    // created first and stays. Fails with the errors of `extractArchive`, with
    // LeafArtifactDirectoryExistsError "leaf artifact output directory already
    // exists: " + the target, with LeafOutputNotDirectoryError when the output
    // directory, or one above it, is a file or something else that is no
    // directory, with StateError "Unable to remove temporary leaf artifact
    // directory" when the clean-up fails, and with std::filesystem's errors for
    // the output and staging directories.
    virtual std::filesystem::path stageAndMoveArchive(std::string_view archive,
                                                      const std::filesystem::path& outputDirectory) const;

    // `stageAndMoveArchive` with the archive copy and, given a generated password
    // and only when "localhost.p12" is there, the password file written into the
    // artifact directory before its move, so that it appears with them or not
    // at all; a failure leaves nothing. An archive that holds a member under one
    // of those names is refused with ArgumentError "leaf artifact ZIP contains a
    // member named " + the name, rather than the member replaced. `inPlace` runs
    // in the same step as the move, once it succeeded: what it takes back of the
    // interrupt clean-up (a notice that the artifacts were not saved) goes
    // exactly when they are.
    virtual Published publish(
        std::string_view archive, const std::filesystem::path& outputDirectory,
        const std::optional<util::SecretString>& generatedPassword,
        const std::function<void()>& inPlace = [] {}) const;

    // Writes every file member below the staging directory and returns it made
    // absolute and normalised. Fails with ArgumentError "leaf artifact ZIP is
    // empty or exceeds the size limit" (for the archive's own size before
    // anything is written; for its members' total or number when they pass it),
    // "leaf artifact ZIP contains an unsafe path", "leaf artifact ZIP contains a
    // duplicate entry", "leaf artifact ZIP entry exceeds the size limit"; every
    // other failure, an undecodable member or an incomplete archive included, is
    // StateError "Unable to extract leaf artifact ZIP" with the cause.
    std::filesystem::path extractArchive(std::string_view archive,
                                         const std::filesystem::path& stagingDirectory) const;

    // The directory's only entry when that is a directory, else the directory.
    static std::filesystem::path singleArtifactDirectory(const std::filesystem::path& directory);

    // Removes a staging tree (links removed, never followed).
    static void deleteTree(const std::filesystem::path& directory);

    // rw-------; nothing happens where the file system has no POSIX permissions.
    void setPrivatePermissions(const std::filesystem::path& file) const;

    // Whether a private-key member name is kept owner-only.
    static bool isPrivateMember(std::string_view fileName);

    // "leaf-artifacts.zip" in the directory, the bytes as received, owner-only,
    // replacing a file of that name. Returns its path.
    virtual std::filesystem::path writeArchiveCopy(const std::filesystem::path& directory,
                                                   std::string_view archive) const;

    // The password as UTF-8, no line break, owner-only, created or replaced whole.
    virtual void writeSecretFile(const std::filesystem::path& file, const util::SecretString& secret) const;

    // Whether a regular file of that name is in the directory (links not followed).
    virtual bool holdsFile(const std::filesystem::path& directory, std::string_view fileName) const;

  private:
    // Unpacks into a new staging directory, hands the artifact directory to
    // `complete` while it is still staged, and moves it into place.
    std::filesystem::path unpackAndMove(std::string_view archive,
                                        const std::filesystem::path& outputDirectory,
                                        const std::function<void(const std::filesystem::path&)>& complete,
                                        const std::function<void()>& inPlace) const;
    void discardStaging(const std::filesystem::path& staging) const;
    void writeOwnerOnly(const std::filesystem::path& file, std::string_view content) const;

    const util::FileOperations& files_;
    const util::RandomSource& random_;
};

}  // namespace keldrow::cli::service::leaf
