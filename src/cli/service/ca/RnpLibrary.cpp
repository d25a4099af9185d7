/*
 * Loads librnp at run time, fills a table of function pointers from it, and supplies the helpers
 * that a call into it needs: a memory output and a capture of standard error. The table is
 * published only when every function was found, and callers share that one copy. The output
 * receives data through a callback that refuses bytes beyond its limit. The capture redirects the
 * whole process's standard error, so it should span only the library call.
 */
#include "cli/service/ca/RnpLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "cli/failure/CliUserMessageException.h"
#include "util/Errors.h"
#include "util/Secret.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

#if defined(__APPLE__)
constexpr const char* libraryNames[] = {"librnp.0.dylib", "librnp.dylib"};
#else
// Tried in order: the name with the ABI number first, then the plain one.
constexpr const char* libraryNames[] = {"librnp.so.0", "librnp.so"};
#endif

const std::string unavailable =
    "The OpenPGP library librnp is not available, so no Root CA backup can be "
    "written or read.";
const std::string installHint =
    "Install librnp (on Debian and Ubuntu the package librnp0), then run the command again.";

// The user gets the general sentence and the hint; the technical detail travels along as the
// nested cause.
[[noreturn]] void refuse(const std::string& detail) {
    throw failure::CliUserMessageException(unavailable, failure::CliFailureReason::CONFIGURATION, installHint,
                                           std::make_exception_ptr(util::StateError(detail)));
}

void* openLibrary() {
    std::string errors;
    for (const char* name : libraryNames) {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a backup, and
        // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later.
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
            return handle;
        }
        const char* error = dlerror();
        errors += (errors.empty() ? "" : "; ") + std::string(error != nullptr ? error : name);
    }
    refuse("Unable to load librnp: " + errors);
}

}  // namespace

// The lock covers the whole load, so concurrent first calls load once. A throw leaves `loaded`
// empty, which is why a later call can try again.
const RnpLibrary& RnpLibrary::get() {
    static std::mutex mutex;
    static std::optional<RnpLibrary> loaded;
    std::lock_guard lock(mutex);
    if (!loaded) {
        // The handle stays open for the life of the process: the functions are
        // used until it ends.
        void* handle = openLibrary();
        RnpLibrary library;
// Expands to one lookup per listed function. The first one missing closes the handle, and the
// half-filled local table is dropped.
#define KELDROW_RNP_RESOLVE(name)                                                  \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
    if (library.name == nullptr) {                                                 \
        dlclose(handle);                                                           \
        refuse("The loaded librnp lacks the function " #name);                     \
    }
        KELDROW_RNP_FUNCTIONS(KELDROW_RNP_RESOLVE)
#undef KELDROW_RNP_RESOLVE
        loaded = library;
    }
    return *loaded;
}

std::string RnpLibrary::versionText() const {
    const char* version = rnp_version_string();
    return "librnp " + std::string(version != nullptr ? version : "unknown");
}

std::string RnpLibrary::describe(rnp_result_t result) const {
    const char* text = rnp_result_to_string(result);
    // Room for "0x", eight hex digits and the terminator, 11 characters in all.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result));
    return std::string(text != nullptr ? text : "unknown result") + " (" + code + ")";
}

// The library keeps `this` as the callback context, so the object must stay at its address while
// the output is open.
RnpMemoryOutput::RnpMemoryOutput(const RnpLibrary& library, std::size_t limit)
    : output_(library.rnp_output_destroy), limit_(limit) {
    const rnp_result_t result =
        library.rnp_output_to_callback(output_.out(), &RnpMemoryOutput::write, nullptr, this);
    if (result != RNP_SUCCESS) {
        throw util::StateError("Unable to open an OpenPGP output: " + library.describe(result));
    }
}

RnpMemoryOutput::~RnpMemoryOutput() {
    util::wipe(buffer_);
}

bool RnpMemoryOutput::write(void* context, const void* data, std::size_t length) {
    auto& self = *static_cast<RnpMemoryOutput*>(context);
    // `size_` never exceeds `limit_`, so the subtraction cannot wrap. Once a write is refused,
    // later ones are too, even if they would fit.
    if (self.exceeded_ || length > self.limit_ - self.size_) {
        self.exceeded_ = true;
        return false;
    }
    // The string's size is the capacity and `size_` the part in use. A first write of 100 bytes
    // allocates 4196; a following one of 5000 does not fit in the remaining 4096 and allocates
    // 9196.
    if (length > self.buffer_.size() - self.size_) {
        // Grow by hand so that no copy of the content is left behind unwiped.
        std::string larger(std::max(self.buffer_.size() * 2, self.size_ + length + 4096), '\0');
        std::copy_n(self.buffer_.data(), self.size_, larger.data());
        util::wipe(self.buffer_);
        self.buffer_.swap(larger);
    }
    std::copy_n(static_cast<const char*>(data), length, self.buffer_.data() + self.size_);
    self.size_ += length;
    return true;
}

RnpDiagnostics::RnpDiagnostics() {
    // Text already buffered has to reach the console before the descriptor is switched, or it
    // would land in the capture.
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return;  // the lines then reach the console; nothing else is lost
    }
    // The duplicate keeps the temporary file open after the stream is closed.
    capture_ = dup(fileno(file));
    std::fclose(file);
    savedStderr_ = dup(STDERR_FILENO);
    if (capture_ < 0 || savedStderr_ < 0 || dup2(capture_, STDERR_FILENO) < 0) {
        finish();
    }
}

RnpDiagnostics::~RnpDiagnostics() {
    finish();
}

// Closed descriptors are set to -1, so the destructor can call this again after an explicit call,
// and the constructor can use it to undo a partial setup.
std::string RnpDiagnostics::finish() {
    std::string text;
    // Pushes out what is still buffered while the descriptor points at the capture.
    std::fflush(stderr);
    if (savedStderr_ >= 0) {
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        savedStderr_ = -1;
    }
    if (capture_ >= 0) {
        char buffer[4096];
        if (lseek(capture_, 0, SEEK_SET) == 0) {
            ssize_t n = 0;
            // The size is tested before each append, so the text may pass 16384 by less than one
            // buffer.
            while ((n = read(capture_, buffer, sizeof buffer)) > 0 && text.size() < 16384) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        close(capture_);
        capture_ = -1;
    }
    return util::trim(text);
}

}  // namespace keldrow::cli::service::ca
