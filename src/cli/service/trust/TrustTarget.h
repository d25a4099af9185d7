#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace keldrow::cli::service::trust {

// A trust store the program can change. Users name only auto, java and firefox;
// the three native targets come out of the detection for auto. Wherever a target
// is shown or matched against an installer, its id is used.
class TrustTarget {
  public:
    enum class Value { AUTO, MACOS_KEYCHAIN, LINUX_SYSTEM, WINDOWS_SYSTEM, JAVA, FIREFOX };

    static const TrustTarget AUTO;
    static const TrustTarget MACOS_KEYCHAIN;
    static const TrustTarget LINUX_SYSTEM;
    static const TrustTarget WINDOWS_SYSTEM;
    static const TrustTarget JAVA;
    static const TrustTarget FIREFOX;

    // Every constant in declaration order.
    static const std::array<TrustTarget, 6>& values();

    // The target whose id equals the trimmed text, ignoring case. No match, the
    // empty text included, raises ArgumentError quoting the text as typed
    // ("null" when absent).
    static TrustTarget parse(std::optional<std::string_view> text);

    constexpr Value value() const { return value_; }
    // The operating system's own stores, which users never name.
    constexpr bool isNative() const {
        return value_ == Value::MACOS_KEYCHAIN || value_ == Value::LINUX_SYSTEM ||
               value_ == Value::WINDOWS_SYSTEM;
    }
    std::string_view id() const;

    friend constexpr bool operator==(TrustTarget a, TrustTarget b) { return a.value_ == b.value_; }

  private:
    constexpr explicit TrustTarget(Value value) : value_(value) {}
    Value value_;
};

inline constexpr TrustTarget TrustTarget::AUTO{TrustTarget::Value::AUTO};
inline constexpr TrustTarget TrustTarget::MACOS_KEYCHAIN{TrustTarget::Value::MACOS_KEYCHAIN};
inline constexpr TrustTarget TrustTarget::LINUX_SYSTEM{TrustTarget::Value::LINUX_SYSTEM};
inline constexpr TrustTarget TrustTarget::WINDOWS_SYSTEM{TrustTarget::Value::WINDOWS_SYSTEM};
inline constexpr TrustTarget TrustTarget::JAVA{TrustTarget::Value::JAVA};
inline constexpr TrustTarget TrustTarget::FIREFOX{TrustTarget::Value::FIREFOX};

}  // namespace keldrow::cli::service::trust
