#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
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

}  // namespace keldrow::testing
