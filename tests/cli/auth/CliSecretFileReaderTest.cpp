/*
 * Writes small files with chosen bytes and permissions and checks what the reader returns for them
 * or how it refuses them. Refusals are turned into plain text, so that a wrong exception shape or
 * a missing refusal fails the same comparison as a wrong message. For the unreadable file a test
 * running as root repeats the read in a forked child that has dropped its privileges and sends the
 * text back through a pipe.
 */
#include "cli/auth/CliSecretFileReader.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cli/failure/CliUserMessageException.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::auth {
namespace {

namespace fs = std::filesystem;
using keldrow::testing::TempDirectory;

class CliSecretFileReaderTest : public ::testing::Test {
  protected:
    // Each call makes a new file, numbered by count, so several can exist side by side in one
    // test.
    fs::path file(std::string_view bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        const fs::path path = dir / ("secret" + std::to_string(++count));
        keldrow::testing::writeFile(path, bytes);
        // Set once the content is written, as some modes asked for give no write access. Setting
        // them explicitly also keeps the umask from removing the group or other write bit a test
        // needs.
        fs::permissions(path, perms);
        return path;
    }

    // The refusal's message, or what was wrong with the way it ended.
    static std::string refusal(const fs::path& path) {
        // Only the reader's user-facing exception is caught; any other type escapes and fails the
        // test.
        try {
            CliSecretFileReader::read(path);
        } catch (const failure::CliUserMessageException& refused) {
            // A refusal must be the user's to mend and carry no next action. Otherwise the text
            // returned matches no expected message and says what was wrong.
            if (refused.reason() != failure::CliFailureReason::USER_INPUT || refused.nextAction()) {
                return std::string("refused without USER_INPUT or with a next action: ") + refused.what();
            }
            return refused.what();
        }
        return "read " + path.string() + " without refusal";
    }

    // refusal in a child that has given up root for `user`, whose file
    // permissions root's own access would override.
    static std::string refusalAs(const passwd& user, const fs::path& path) {
        // The child works on a copy of the memory, so its result can reach the parent only through
        // the pipe.
        int out[2];
        if (::pipe(out) != 0) {
            ADD_FAILURE() << "pipe failed";
            return {};
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            // Stays as it is when a step of the drop fails, and then shows up in the parent's
            // comparison.
            std::string text = "could not drop root";
            // The order matters: after setuid the process may no longer change its groups, so
            // these go first. The last check makes sure the user given is not root itself.
            if (::setgroups(0, nullptr) == 0 && ::setgid(user.pw_gid) == 0 && ::setuid(user.pw_uid) == 0 &&
                ::geteuid() != 0) {
                text = refusal(path);
            }
            // A short write becomes exit status 1. The child leaves with _exit, so it runs none of
            // the test program's exit handlers and flushes none of the buffers it inherited.
            const bool written =
                ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        // The parent has closed its own write end before this; while that stayed open, read would
        // never report the end of the data.
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        // The pipe is drained before the wait, so a child blocked on a full pipe cannot hold up
        // both sides.
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text;
    }

    TempDirectory dir;
    int count = 0;
};

// One line ending of any of the three kinds is removed and nothing else: the spaces around "spaced
// out" stay. The "a\xff" literal is split because "b" would otherwise be read as a further hex
// digit.
TEST_F(CliSecretFileReaderTest, ReadsOnePasswordWithoutOneLineEnding) {
    struct Case {
        std::string bytes;
        std::string password;
    };
    const Case cases[] = {
        {"s3cret", "s3cret"},
        {"s3cret\n", "s3cret"},
        {"s3cret\r\n", "s3cret"},
        {"s3cret\r", "s3cret"},
        {"  spaced out  \n", "  spaced out  "},
        {"caf\xc3\xa9\n", "caf\xc3\xa9"},
        // bytes that are not UTF-8 are kept as replacement characters for the server to judge
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {std::string(4095, 'x') + "\n", std::string(4095, 'x')},
    };
    for (const Case& c : cases) {
        // Cut to 20 bytes so that a failure in the 4096-byte case stays readable.
        EXPECT_EQ(CliSecretFileReader::read(file(c.bytes)).reveal(), c.password) << c.bytes.substr(0, 20);
    }
}

TEST_F(CliSecretFileReaderTest, RefusesContentThatIsNotOnePassword) {
    const std::string onePassword =
        "Password file must contain one non-empty password and an optional trailing line ending";
    EXPECT_EQ(refusal(file("")), "Password file is empty");
    // The limit is inclusive: 4097 bytes are refused, and 4096 are read in full.
    EXPECT_EQ(refusal(file(std::string(4097, 'x'))), "Password file is too large");
    EXPECT_EQ(CliSecretFileReader::read(file(std::string(4096, 'x'))).size(), 4096u);
    // Only one ending is removed, so here a line break is left inside the password, which is
    // refused.
    EXPECT_EQ(refusal(file("s3cret\n\n")), onePassword);
    EXPECT_EQ(refusal(file("s3cret\r\n\r\n")), onePassword);
    EXPECT_EQ(refusal(file("one\ntwo")), onePassword);
    // A file holding just a line ending is not an empty file, hence the other message.
    EXPECT_EQ(refusal(file("\n")), onePassword);
    // Blanks alone do not count as a password, although blanks around one are kept.
    EXPECT_EQ(refusal(file(" \t \n")), onePassword);
}

TEST_F(CliSecretFileReaderTest, RefusesFilesOthersCouldChange) {
    using fs::perms;
    const std::string unsafe = "Password file must not be writable by group or other users";
    // Either write bit is enough for the refusal; the two lines set one each.
    EXPECT_EQ(refusal(file("pw", perms::owner_read | perms::owner_write | perms::group_write)), unsafe);
    EXPECT_EQ(refusal(file("pw", perms::owner_read | perms::others_write)), unsafe);
    // readable by others is the owner's choice; only writing is refused
    EXPECT_EQ(
        CliSecretFileReader::read(file("pw", perms::owner_read | perms::group_read | perms::others_read))
            .reveal(),
        "pw");
}

TEST_F(CliSecretFileReaderTest, FollowsLinksAndRefusesWhatIsNoRegularFile) {
    const fs::path target = file("linked\n");
    fs::create_symlink(target, dir / "link");
    // The link itself is no reason to refuse; its target's type and content decide.
    EXPECT_EQ(CliSecretFileReader::read(dir / "link").reveal(), "linked");

    const std::string regular = "Password file must be a regular file";
    // A path that leads nowhere gets the same message as a directory or a device, as does the
    // dangling link below.
    EXPECT_EQ(refusal(dir / "missing"), regular);
    EXPECT_EQ(refusal(dir.path()), regular);
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(refusal(dir / "dangling"), regular);
    EXPECT_EQ(refusal("/dev/null"), regular);
}

TEST_F(CliSecretFileReaderTest, RefusesAFileItCannotOpen) {
    // Owner-write alone passes the checks for a regular file and for foreign writers, so the
    // refusal comes from the reading.
    const fs::path path = file("pw", fs::perms::owner_write);
    if (::geteuid() != 0) {
        EXPECT_EQ(refusal(path), "Password file is not readable");
        return;
    }
    // Root opens every file, so the owner of this one reads it in a child that
    // is that unprivileged user; the directory lets it find the file.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // As the owner, the child falls under the owner bits, which allow writing but not reading.
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(refusalAs(*nobody, path), "Password file is not readable");
}

}  // namespace
}  // namespace keldrow::cli::auth
