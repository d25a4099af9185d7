#include "cli/CliServices.h"

namespace keldrow::cli {

void CliServices::stop() {
    // Later services may use earlier ones, so they end first.
    while (!creationOrder_.empty()) {
        instances_.erase(creationOrder_.back());
        creationOrder_.pop_back();
    }
}

}  // namespace keldrow::cli
