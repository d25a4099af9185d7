#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace keldrow::cli::service::ca {

// The OpenPGP library behind the Root CA backup, loaded the first time a backup
// is written or read. Linked normally it would bring its crypto stack into the
// start of every command; loaded here only the backup pays for it. The header
// gives the declarations; the functions are reached only through these pointers.
class RnpLibrary {
  public:
#define KELDROW_RNP_FUNCTIONS(X)         \
    X(rnp_version_string)                \
    X(rnp_result_to_string)              \
    X(rnp_buffer_destroy)                \
    X(rnp_ffi_create)                    \
    X(rnp_ffi_destroy)                   \
    X(rnp_ffi_set_pass_provider)         \
    X(rnp_input_from_memory)             \
    X(rnp_input_destroy)                 \
    X(rnp_output_to_callback)            \
    X(rnp_output_finish)                 \
    X(rnp_output_destroy)                \
    X(rnp_dearmor)                       \
    X(rnp_op_encrypt_create)             \
    X(rnp_op_encrypt_add_password)       \
    X(rnp_op_encrypt_set_armor)          \
    X(rnp_op_encrypt_set_cipher)         \
    X(rnp_op_encrypt_set_aead)           \
    X(rnp_op_encrypt_set_compression)    \
    X(rnp_op_encrypt_set_file_name)      \
    X(rnp_op_encrypt_set_file_mtime)     \
    X(rnp_op_encrypt_execute)            \
    X(rnp_op_encrypt_destroy)            \
    X(rnp_op_verify_create)              \
    X(rnp_op_verify_set_flags)           \
    X(rnp_op_verify_execute)             \
    X(rnp_op_verify_get_symenc_count)    \
    X(rnp_op_verify_get_used_symenc)     \
    X(rnp_op_verify_get_protection_info) \
    X(rnp_op_verify_get_signature_count) \
    X(rnp_op_verify_destroy)

#define KELDROW_RNP_POINTER(name) decltype(&::name) name = nullptr;
    KELDROW_RNP_FUNCTIONS(KELDROW_RNP_POINTER)
#undef KELDROW_RNP_POINTER

    // The library, loaded once per process. A missing library or one without
    // these functions raises failure::CliUserMessageException (CONFIGURATION) with the
    // package to install; the next call tries again.
    static const RnpLibrary& get();

    // "librnp" and the library's own version, e.g. "librnp 0.16.3".
    std::string versionText() const;

    // The library's name of a result code, for failure causes.
    std::string describe(rnp_result_t result) const;

  private:
    RnpLibrary() = default;
};

// One handle of the library, destroyed with its own function when it ends.
template <class Handle>
class RnpHandle {
  public:
    explicit RnpHandle(rnp_result_t (*destroy)(Handle)) : destroy_(destroy) {}
    ~RnpHandle() {
        if (handle_ != nullptr) {
            destroy_(handle_);
        }
    }
    RnpHandle(const RnpHandle&) = delete;
    RnpHandle& operator=(const RnpHandle&) = delete;

    Handle* out() { return &handle_; }
    Handle get() const { return handle_; }

  private:
    rnp_result_t (*destroy_)(Handle);
    Handle handle_ = nullptr;
};

// An output of the library that collects what it writes in memory that is wiped
// whenever it grows and when the output ends, since it may hold the Root key.
// Past its limit it refuses to take more, which makes the library stop.
class RnpMemoryOutput {
  public:
    explicit RnpMemoryOutput(const RnpLibrary& library,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());
    ~RnpMemoryOutput();
    RnpMemoryOutput(const RnpMemoryOutput&) = delete;
    RnpMemoryOutput& operator=(const RnpMemoryOutput&) = delete;

    rnp_output_t get() const { return output_.get(); }

    // What was written so far; valid until the output ends.
    std::string_view bytes() const { return {buffer_.data(), size_}; }

    // Whether the library tried to write more than the limit.
    bool exceeded() const { return exceeded_; }

  private:
    static bool write(void* context, const void* data, std::size_t length);

    RnpHandle<rnp_output_t> output_;
    std::size_t limit_;
    bool exceeded_ = false;
    std::string buffer_;
    std::size_t size_ = 0;
};

// Holds what the library writes to standard error while it works (it reports
// parse and check failures there), so that those lines reach a failure's cause
// instead of the user's console. Restores standard error when it ends.
class RnpDiagnostics {
  public:
    RnpDiagnostics();
    ~RnpDiagnostics();
    RnpDiagnostics(const RnpDiagnostics&) = delete;
    RnpDiagnostics& operator=(const RnpDiagnostics&) = delete;

    // Restores standard error and returns what was written meanwhile, trimmed.
    std::string finish();

  private:
    int savedStderr_ = -1;
    int capture_ = -1;
};

}  // namespace keldrow::cli::service::ca
