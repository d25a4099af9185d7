/*
 * Tracks a server change in progress through a per-thread stack of objects linked by their outer
 * pointers. The constructor makes the new object the innermost, and requests pick up its change
 * through current(). The change's two callbacks then act on the shared state: sending registers
 * the interrupt notice, answered takes the hold if one was asked for. Objects must be destroyed in
 * reverse order of creation, on the thread that made them.
 */
#include "client/PendingServerChange.h"

namespace keldrow::client {

namespace {

// Commands run their requests on the main thread; a change is held by the
// command's own frame, so the innermost one is the one being asked for.
thread_local PendingServerChange* innermost = nullptr;

}  // namespace

struct PendingServerChange::State {
    std::string notice;
    util::InterruptCleanup::Registration registration;
    bool released = false;
    bool holdWanted = false;
    std::optional<util::InterruptCleanup::Deferral> hold;
};

PendingServerChange::PendingServerChange(std::string mayHave, std::string check)
    : state_(std::make_shared<State>()), change_(std::make_shared<RequestChange>()), outer_(innermost) {
    change_->mayHave = std::move(mayHave);
    change_->check = std::move(check);
    state_->notice = noticeText(*change_);
    // A request or an exception may keep the change longer than this object lives; the weak
    // pointer turns late callbacks into no-ops.
    const std::weak_ptr<State> state = state_;
    change_->sending = [state] {
        // Sending again while the notice is active adds no second one, and after release() none is
        // armed.
        if (const auto held = state.lock(); held && !held->released && !held->registration.active()) {
            held->registration = util::InterruptCleanup::noticeOnInterrupt(held->notice);
        }
    };
    change_->answered = [state] {
        if (const auto held = state.lock(); held && held->holdWanted && !held->hold) {
            held->hold.emplace(util::InterruptCleanup::defer());
        }
    };
    innermost = this;
}

PendingServerChange::~PendingServerChange() {
    release();
    // The hold goes after the notice, so an interrupt it kept waiting no longer names this change.
    state_->hold.reset();
    innermost = outer_;
}

void PendingServerChange::holdFromAnswer() {
    state_->holdWanted = true;
}

std::optional<util::InterruptCleanup::Deferral> PendingServerChange::takeAnswerHold() {
    std::optional<util::InterruptCleanup::Deferral> hold;
    if (state_->hold) {
        hold.emplace(std::move(*state_->hold));
        state_->hold.reset();
    }
    return hold;
}

void PendingServerChange::release() noexcept {
    state_->released = true;
    state_->registration.release();
}

std::string PendingServerChange::noticeText(const RequestChange& change) {
    return "Its request had been sent, so the server may have " + change.mayHave + ". " + change.check;
}

std::shared_ptr<const RequestChange> PendingServerChange::current() {
    return innermost ? innermost->change_ : nullptr;
}

}  // namespace keldrow::client
