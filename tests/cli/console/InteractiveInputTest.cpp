#include "cli/console/InteractiveInput.h"

#include <gtest/gtest.h>

#include <deque>
#include <system_error>

#include "cli/FakeConsole.h"
#include "cli/console/CliInput.h"
#include "cli/failure/CliUserMessageException.h"

namespace keldrow::cli::console {
namespace {

class FakeInput final : public CliInput {
  public:
    std::optional<std::string> readLine() override {
        if (failLine) {
            throw std::system_error(EIO, std::generic_category(), "read failed");
        }
        if (lines.empty()) {
            return std::nullopt;
        }
        auto line = lines.front();
        lines.pop_front();
        return line;
    }
    bool hasConsole() const override { return console; }
    std::optional<util::SecretString> readHidden(std::string_view prompt) override {
        prompts.emplace_back(prompt);
        if (secrets.empty()) {
            return std::nullopt;
        }
        util::SecretString secret(secrets.front());
        secrets.pop_front();
        return secret;
    }
    void finishHidden() override { ++finished; }

    std::deque<std::string> lines;
    std::deque<std::string> secrets;
    std::vector<std::string> prompts;
    bool console = true;
    bool failLine = false;
    int finished = 0;
};

class InteractiveInputTest : public ::testing::Test {
  protected:
    // The message of the USER_INPUT failure that `action` raises.
    template <class Action>
    std::string failureOf(Action action) {
        try {
            action();
        } catch (const failure::CliUserMessageException& e) {
            EXPECT_EQ(e.reason(), failure::CliFailureReason::USER_INPUT);
            EXPECT_TRUE(e.expected());
            EXPECT_EQ(e.nextAction(), std::nullopt);
            return e.userMessage();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    testing::ConsoleCapture capture;
    FakeInput input;
    ScopedInput scope{input};
};

TEST_F(InteractiveInputTest, ReadLineShowsThePromptAndTrims) {
    input.lines = {"  word \t", "   ", "second"};
    EXPECT_EQ(InteractiveInput::readLine("Name: "), "word");
    EXPECT_EQ(InteractiveInput::readLine("Again: "), "");
    EXPECT_EQ(InteractiveInput::readLine("Third: "), "second");
    EXPECT_EQ(capture.console.out(), "Name: Again: Third: ");
}

TEST_F(InteractiveInputTest, ReadLineFailures) {
    EXPECT_EQ(failureOf([] { InteractiveInput::readLine("Name: "); }),
              "Interactive input was cancelled or closed");
    EXPECT_EQ(capture.console.out(), "Name: ");

    input.failLine = true;
    try {
        InteractiveInput::readLine("Name: ");
        ADD_FAILURE() << "no failure";
    } catch (const failure::CliUserMessageException& e) {
        EXPECT_EQ(e.userMessage(), "Unable to read interactive input");
        EXPECT_NE(util::causeOf(e), nullptr);
    }
}

TEST_F(InteractiveInputTest, ReadSecretNeedsAConsole) {
    input.console = false;
    input.secrets = {"never read"};
    EXPECT_EQ(failureOf([] { InteractiveInput::readSecret("Password: "); }),
              "Secure password input is unavailable. Run this command from an interactive secure console.");
    EXPECT_TRUE(input.prompts.empty());
    EXPECT_EQ(input.secrets.size(), 1u);
}

TEST_F(InteractiveInputTest, ReadSecretKeepsBlanksAndEndsTheLine) {
    input.secrets = {"  s3cret "};
    EXPECT_EQ(InteractiveInput::readSecret("Password: ").reveal(), "  s3cret ");
    EXPECT_EQ(input.prompts, std::vector<std::string>{"Password: "});
    EXPECT_EQ(input.finished, 1);
    EXPECT_EQ(capture.console.out(), "") << "the secret prompt goes to the console device";

    EXPECT_EQ(failureOf([] { InteractiveInput::readSecret("Password: "); }),
              "Interactive input was cancelled or closed");
    EXPECT_EQ(input.finished, 1);
}

TEST_F(InteractiveInputTest, ConfirmationMustMatch) {
    struct Case {
        std::string first;
        std::string second;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"correct horse", "correct horse", true},
        {"correct horse", "correct hors", false},
        {"abc", "abd", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        input.prompts.clear();
        input.secrets = {c.first, c.second};
        if (c.matches) {
            EXPECT_EQ(InteractiveInput::readSecretWithConfirmation("New: ", "Again: ").reveal(), c.first);
        } else {
            EXPECT_EQ(failureOf([] { InteractiveInput::readSecretWithConfirmation("New: ", "Again: "); }),
                      "Secret confirmation does not match");
        }
        EXPECT_EQ(input.prompts, (std::vector<std::string>{"New: ", "Again: "}));
    }
    input.secrets = {"only one"};
    EXPECT_EQ(failureOf([] { InteractiveInput::readSecretWithConfirmation("New: ", "Again: "); }),
              "Interactive input was cancelled or closed");
}

}  // namespace
}  // namespace keldrow::cli::console
