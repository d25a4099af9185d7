#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace keldrow::util {

// Overwrites the bytes so that the compiler cannot drop the store.
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

// A password, token, private key or one-time credential. Its bytes are wiped when
// it is destroyed or overwritten. It has no text form of its own: the record kit
// shows it as "****", and nothing writes it to the log.
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe(value_);
            value_ = other.value_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(value_);
            value_ = std::move(other.value_);
            wipe(other.value_);
        }
        return *this;
    }
    ~SecretString() { wipe(value_); }

    // The secret itself, for the one place that must send or store it.
    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }
    std::size_t size() const { return value_.size(); }

    friend bool operator==(const SecretString& a, const SecretString& b);

    static constexpr std::string_view mask = "****";

  private:
    std::string value_;
};

}  // namespace keldrow::util
