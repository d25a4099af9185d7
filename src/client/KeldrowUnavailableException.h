#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "client/KeldrowClientException.h"
#include "client/KeldrowHttpTransport.h"

namespace keldrow::client {

// No usable answer came back. The cause is the I/O failure of the last attempt,
// and `phase` how far that attempt got: before WRITTEN nothing reached the
// server; from then on the server may have carried the request out, and
// `change`, on a request that changes the server's state, says what it may
// have done. `unreadable`: an answer came, with a head that broke the rules of
// HTTP.
class KeldrowUnavailableException final : public KeldrowClientException {
  public:
    KeldrowUnavailableException(std::int32_t attempts, std::exception_ptr cause,
                                RequestPhase phase = RequestPhase::NOT_CONNECTED, bool unreadable = false,
                                std::shared_ptr<const RequestChange> change = nullptr)
        : KeldrowClientException(message(attempts, phase, unreadable), cause),
          attempts_(attempts),
          phase_(phase),
          unreadable_(unreadable),
          change_(phase >= RequestPhase::WRITTEN ? std::move(change) : nullptr) {}

    std::int32_t attempts() const { return attempts_; }
    RequestPhase phase() const { return phase_; }
    bool unreadable() const { return unreadable_; }
    // Whether the request may have reached the server whole.
    bool mayHaveArrived() const { return phase_ >= RequestPhase::WRITTEN; }
    const RequestChange* change() const { return change_.get(); }

  private:
    static std::string message(std::int32_t attempts, RequestPhase phase, bool unreadable) {
        const std::string count = std::to_string(attempts) + " attempt" + (attempts == 1 ? "" : "s");
        if (unreadable) {
            return "Keldrow server sent an unreadable answer after " + count + ".";
        }
        if (phase >= RequestPhase::WRITTEN) {
            return "No whole answer came from the Keldrow server after the request was sent, after " + count +
                   ".";
        }
        if (phase == RequestPhase::CONNECTED) {
            return "The connection to the Keldrow server broke before the request was sent, after " + count +
                   ".";
        }
        return "Could not connect to the Keldrow server after " + count + ".";
    }

    std::int32_t attempts_;
    RequestPhase phase_;
    bool unreadable_;
    std::shared_ptr<const RequestChange> change_;
};

}  // namespace keldrow::client
