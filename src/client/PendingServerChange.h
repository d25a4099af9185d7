#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/KeldrowHttpTransport.h"
#include "util/InterruptCleanup.h"

namespace keldrow::client {

// A change of the server's state that a command asks for, held from before its
// request is sent until the command has told what came of it. The operations of
// KeldrowClient that change state carry the change the calling thread holds
// (the innermost), which is armed as their write begins: from then on an
// interrupt says that the server may have made the change and how to find out,
// as a failure without a whole answer does (KeldrowUnavailableException).
class PendingServerChange {
  public:
    // `mayHave`: what the server may have done, "issued a leaf certificate";
    // `check`: how to find out, a sentence of the program's commands.
    PendingServerChange(std::string mayHave, std::string check);
    ~PendingServerChange();
    PendingServerChange(const PendingServerChange&) = delete;
    PendingServerChange& operator=(const PendingServerChange&) = delete;

    // The answer holds something that exists nowhere else (the Root key): from
    // the moment it is whole, before anything reads it or writes to the
    // console, interrupts wait. `takeAnswerHold` hands that hold on.
    void holdFromAnswer();
    std::optional<util::InterruptCleanup::Deferral> takeAnswerHold();

    // The outcome is told, or a notice of the command's own replaces this one:
    // an interrupt no longer names this change.
    void release() noexcept;

    // The interrupt notice once armed: what the server may have done and how to find out.
    static std::string noticeText(const RequestChange& change);

    // The change that a request built now carries; null when none is held.
    static std::shared_ptr<const RequestChange> current();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<RequestChange> change_;
    PendingServerChange* outer_;
};

}  // namespace keldrow::client
