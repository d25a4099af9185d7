/*
 * Reads a password file through a chain of checks, each of which refuses by throwing: first the
 * name, then the type, mode and size of the opened file, then the bytes read, and last the decoded
 * text. OpenFile owns the descriptor and the raw bytes, so a throw at a later stage still releases
 * both. The two public text helpers hold the line-ending rules that the last check applies.
 */
#include "cli/auth/CliSecretFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "cli/failure/CliUserMessageException.h"
#include "util/Text.h"

namespace keldrow::cli::auth {

namespace {

[[noreturn]] void refuse(const std::string& message, std::exception_ptr cause = nullptr) {
    throw failure::CliUserMessageException(message, failure::CliFailureReason::USER_INPUT, cause);
}

std::exception_ptr systemFailure(int error, const std::filesystem::path& path) {
    return std::make_exception_ptr(std::filesystem::filesystem_error(
        "password file", path, std::error_code(error, std::generic_category())));
}

// Closes the descriptor and wipes the buffer on every way out.
struct OpenFile {
    int fd = -1;
    std::string bytes;
    ~OpenFile() {
        util::wipe(bytes);
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Only the write bits of group and others count: mode 0644 passes, while 0620 is refused for its
// group write bit.
void rejectUnsafePermissions(const struct stat& status) {
    // A file system without POSIX permissions reports fixed bits the owner cannot
    // change; there is nothing better to go by on such a mount.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse("Password file must not be writable by group or other users");
    }
}

}  // namespace

std::string_view CliSecretFileReader::contentEndWithoutOneTrailingLineEnding(std::string_view text) {
    // The pair has to be tested first. Testing '\n' first would turn "secret\r\n" into "secret\r",
    // which containsLineEnding then rejects.
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n') || text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool CliSecretFileReader::containsLineEnding(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

util::SecretString CliSecretFileReader::read(const std::filesystem::path& path) {
    struct stat named {};
    // The type is tested before the open because opening a FIFO for reading would block until a
    // writer appears.
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        refuse("Password file must be a regular file");
    }
    OpenFile file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            refuse("Password file is not readable");
        }
        refuse("Unable to read password file", systemFailure(errno, path));
    }
    // Everything below looks at the file that was opened, not at the name again.
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) {
        refuse("Unable to inspect password file permissions", systemFailure(errno, path));
    }
    if (!S_ISREG(opened.st_mode)) {
        refuse("Password file must be a regular file");
    }
    rejectUnsafePermissions(opened);
    if (opened.st_size == 0) {
        refuse("Password file is empty");
    }
    if (static_cast<std::uintmax_t>(opened.st_size) > maximumBytes) {
        refuse("Password file is too large");
    }
    // One byte more than allowed tells a file that grew since fstat.
    file.bytes.resize(maximumBytes + 1);
    std::size_t got = 0;
    // A read may deliver less than asked, so the loop runs until the buffer is full or the file
    // ends. A file of 4096 bytes stops with got at 4096 and passes; a longer one fills all 4097
    // and is refused.
    while (got < file.bytes.size()) {
        const ssize_t n = ::read(file.fd, file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0) {
            // A signal arrived before any data was read, so the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            refuse("Unable to read password file", systemFailure(errno, path));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
        refuse("Password file is empty");
    }
    if (got > maximumBytes) {
        refuse("Password file is too large");
    }
    const std::string_view raw(file.bytes.data(), got);
    std::string decoded;
    decoded.reserve(raw.size() + 8);
    for (std::size_t offset = 0; offset < raw.size();) {
        util::appendUtf8(decoded, util::nextCodePoint(raw, offset));
    }
    util::SecretString text(std::move(decoded));
    // The result is a view into text, which therefore has to live until the return statement has
    // copied it.
    const std::string_view password = contentEndWithoutOneTrailingLineEnding(text.reveal());
    // Only one ending was removed, so "secret\n\n" still holds a '\n' here and is refused, as is a
    // file with two lines.
    if (util::isBlank(password) || containsLineEnding(password)) {
        refuse("Password file must contain one non-empty password and an optional trailing line ending");
    }
    return util::SecretString(std::string(password));
}

}  // namespace keldrow::cli::auth
