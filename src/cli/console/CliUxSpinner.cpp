#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "cli/console/CliUx.h"
#include "util/Log.h"

namespace keldrow::cli::console {

namespace {

constexpr std::array<std::string_view, 6> emojiFrames = {"\U0001F7E2", "\U0001F7E1", "\U0001F7E0",
                                                         "\U0001F535", "\U0001F7E3", "\u26AA"};
constexpr std::array<std::string_view, 3> plainFrames = {".", "..", "..."};
constexpr std::string_view finishedPrefix = "\u2705 ";
// Back to the line's start, then erase the whole line (VT100 EL 2): nothing of
// the last frame stays beside the finished line.
constexpr std::string_view eraseLine = "\r\x1b[2K";

}  // namespace

// Shared with the drawing thread, which may outlive the spinner when it does not
// end in time.
struct CliUx::Spinner::State {
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
};

CliUx::Spinner::Spinner(std::string label, bool emoji, bool frames)
    // Made safe once, for both the frames and the finished line.
    : label_(*safeLine(label, "")), emoji_(emoji), frames_(frames), state_(std::make_shared<State>()) {}

CliUx::Spinner::~Spinner() {
    stop();
}

void CliUx::Spinner::start() {
    started_ = true;
    if (!frames_) {
        // Frames in a file or a pipe would only be junk for whoever reads it.
        return;
    }
    state_->running.store(true);
    try {
        thread_ = std::thread([state = state_, text = terminalText(label_, emoji_), emoji = emoji_] {
            util::nameCurrentThread("keldrow-cli-spinner");
            CliConsole& console = processConsole();
            for (std::size_t frame = 0; state->running.load(); ++frame) {
                const std::string_view glyph =
                    emoji ? emojiFrames[frame % emojiFrames.size()] : plainFrames[frame % plainFrames.size()];
                console.write(CliStream::OUT, "\r" + std::string(glyph) + " " + text + "   ");
                std::unique_lock lock(state->mutex);
                state->wake.wait_for(lock, frameInterval, [&] { return !state->running.load(); });
            }
            const std::lock_guard lock(state->mutex);
            state->finished = true;
            state->wake.notify_all();
        });
    } catch (const std::system_error&) {
        // Without a thread the work still runs; only the frames are missing.
        state_->running.store(false);
    }
}

void CliUx::Spinner::stop() noexcept {
    if (!started_) {
        return;
    }
    started_ = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->running.store(false);
        state_->wake.notify_all();
    }
    const bool drew = thread_.joinable();
    if (drew) {
        bool finished = false;
        {
            std::unique_lock lock(state_->mutex);
            finished = state_->wake.wait_for(lock, stopTimeout, [&] { return state_->finished; });
        }
        if (finished) {
            thread_.join();
        } else {
            // A thread stuck in a write must not hold up the command; it ends on its own.
            thread_.detach();
        }
    }
    // One write, so that no other line lands between the erasing and the line.
    std::string line = drew ? std::string(eraseLine) : std::string();
    line += terminalText(std::string(finishedPrefix) + label_, emoji_) + "\n";
    processConsole().write(CliStream::OUT, line);
}

}  // namespace keldrow::cli::console
