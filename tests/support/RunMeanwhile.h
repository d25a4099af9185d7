#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/FaultyFileOperations.h"

namespace keldrow::testing {

// Another run of a store's change, started while this run is in the middle of
// its own: `run` goes on a thread of its own over `files`, and the constructor
// returns once it has reached its lock or, with none, the write of its
// temporary file (by then it has read the file). A second run that reads
// before the first one's replace loses the first one's change there.
class RunMeanwhile {
  public:
    RunMeanwhile(FaultyFileOperations& files, std::function<void()> run) {
        files.beforeStep = [this](FileStep step, const std::filesystem::path&) {
            if (step == FileStep::LOCK || step == FileStep::WRITE_TEMPORARY) {
                reach();
            }
        };
        thread_ = std::thread([this, run = std::move(run)] {
            try {
                run();
            } catch (...) {
                error_ = std::current_exception();
            }
            reach();
        });
        std::unique_lock lock(mutex_);
        reached_.wait(lock, [this] { return reachedFlag_; });
    }
    RunMeanwhile(const RunMeanwhile&) = delete;
    RunMeanwhile& operator=(const RunMeanwhile&) = delete;
    ~RunMeanwhile() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Waits for the other run to end and passes on its failure.
    void finish() {
        thread_.join();
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

  private:
    void reach() {
        const std::lock_guard lock(mutex_);
        reachedFlag_ = true;
        reached_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable reached_;
    bool reachedFlag_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// Runs `change` over `files` and, once it writes its temporary file (holding
// its lock, where it takes one), `otherChange` over `otherFiles` meanwhile;
// returns when both are done.
inline void changeWhileAnotherRuns(FaultyFileOperations& files, const std::function<void()>& change,
                                   FaultyFileOperations& otherFiles,
                                   const std::function<void()>& otherChange) {
    std::optional<RunMeanwhile> other;
    files.beforeStep = [&](FileStep step, const std::filesystem::path&) {
        if (step == FileStep::WRITE_TEMPORARY && !other) {
            other.emplace(otherFiles, otherChange);
        }
    };
    change();
    files.beforeStep = nullptr;
    ASSERT_TRUE(other) << "the change wrote no temporary file";
    other->finish();
}

}  // namespace keldrow::testing
