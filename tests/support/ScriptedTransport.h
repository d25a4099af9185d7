#pragma once

// A transport that answers from a script, for tests of the server client: each
// request is kept as sent and takes the next scripted answer or failure.

#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/KeldrowHttpTransport.h"

namespace keldrow::testing {

class ScriptedTransport : public client::KeldrowHttpTransport {
  public:
    std::deque<std::variant<client::HttpResponse, std::exception_ptr>> script;
    std::vector<client::HttpRequest> sent;

    client::HttpResponse send(const client::HttpRequest& request, client::BodyKind) override {
        sent.push_back(request);
        auto next = script.front();
        script.pop_front();
        if (auto* failure = std::get_if<std::exception_ptr>(&next)) {
            std::rethrow_exception(*failure);
        }
        return std::get<client::HttpResponse>(next);
    }
};

inline client::HttpResponse answer(int status, std::string body, client::HttpHeaders headers = {}) {
    return client::HttpResponse{status, std::move(headers), std::move(body)};
}

}  // namespace keldrow::testing
