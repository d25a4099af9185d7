#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "util/RandomSource.h"

namespace keldrow::testing {

// Hands out the scripted bytes in order, then repeats a counter, so that a test
// knows every "random" byte the code under test drew.
class FakeRandomSource final : public util::RandomSource {
  public:
    FakeRandomSource() = default;
    explicit FakeRandomSource(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

    void fill(std::span<std::uint8_t> bytes) const override {
        std::lock_guard lock(mutex_);
        for (auto& byte : bytes) {
            byte = position_ < script_.size() ? script_[position_] : static_cast<std::uint8_t>(position_);
            ++position_;
        }
    }

    std::size_t drawn() const {
        std::lock_guard lock(mutex_);
        return position_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> script_;
    mutable std::size_t position_ = 0;
};

}  // namespace keldrow::testing
