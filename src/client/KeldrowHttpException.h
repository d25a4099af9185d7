/*
 * Carries the particulars of an answer with an HTTP error status to whoever catches the failure.
 * The message handed to the base class holds the status alone; the method, URI, correlation id and
 * the server's own code and text stay out of it and are read through the accessors, whose
 * references last as long as the exception.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "client/KeldrowClientException.h"

namespace keldrow::client {

// The server answered with an HTTP error status. The values are stored as given:
// the server client has already vetted the error code and cleaned the message.
class KeldrowHttpException final : public KeldrowClientException {
  public:
    // A status of 404 gives the message "Keldrow server rejected the request with HTTP status
    // 404".
    KeldrowHttpException(std::string method, std::string uri, std::int32_t statusCode,
                         std::string correlationId, std::optional<std::string> errorCode,
                         std::optional<std::string> errorMessage)
        : KeldrowClientException("Keldrow server rejected the request with HTTP status " +
                                 std::to_string(statusCode)),
          method_(std::move(method)),
          uri_(std::move(uri)),
          statusCode_(statusCode),
          correlationId_(std::move(correlationId)),
          errorCode_(std::move(errorCode)),
          errorMessage_(std::move(errorMessage)) {}

    const std::string& method() const { return method_; }
    const std::string& uri() const { return uri_; }
    std::int32_t statusCode() const { return statusCode_; }
    const std::string& correlationId() const { return correlationId_; }
    // No value means that none was passed in, which differs from an empty string.
    const std::optional<std::string>& errorCode() const { return errorCode_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

  private:
    std::string method_;
    std::string uri_;
    std::int32_t statusCode_;
    std::string correlationId_;
    std::optional<std::string> errorCode_;
    std::optional<std::string> errorMessage_;
};

}  // namespace keldrow::client
