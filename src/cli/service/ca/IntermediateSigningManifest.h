#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/FileOperations.h"
#include "util/Record.h"

namespace keldrow::cli::service::ca {

// The file that carries one server-made Intermediate CSR from the online
// machine to the one holding the Root backup. Built without checks; `validate`
// does the checking and never alters the fields, so names derived from
// `requestId` use it exactly as stored.
struct IntermediateSigningManifest {
    static constexpr std::string_view formatName = "KELDROW_INTERMEDIATE_SIGNING_MANIFEST";
    static constexpr std::int32_t currentFormatVersion = 1;

    std::optional<std::string> format;
    std::int32_t formatVersion = 0;
    std::optional<std::string> requestId;
    std::optional<std::string> csrPem;

    // The value of a new manifest for a request.
    static IntermediateSigningManifest forRequest(std::optional<std::string> requestId,
                                                  std::optional<std::string> csrPem);

    static bool blank(const std::optional<std::string>& text);
    // The trimmed text; ArgumentError "Manifest field is missing: " + field.
    static std::string required(const std::optional<std::string>& text, std::string_view field);

    // ArgumentError at the first broken rule: "Unsupported Intermediate signing
    // manifest format", "Manifest requestId must be a UUID", "Manifest field is
    // missing: csrPem", "Manifest csrPem must be a PEM PKCS#10 certificate
    // request".
    void validate() const;

    // The file text: one member a line, `"name" : value`, two-space indent,
    // the platform's line separator inside, CR LF after the closing brace.
    std::string toFileText() const;

    // Validates, then creates the file; never replaces anything. StateError
    // "Refusing to overwrite existing signing manifest: " + path when something
    // is there (also when it appears meanwhile), else StateError "Unable to
    // write signing manifest: " + path with the cause. Returns the absolute,
    // normalised path.
    std::filesystem::path writeNew(const std::filesystem::path& target,
                                   const util::FileOperations& files) const;

    // A validated manifest. ArgumentError "Intermediate signing manifest is not
    // readable" (no readable regular file), "Unable to read Intermediate signing
    // manifest" (I/O failure or JSON that does not map, with the cause), or a
    // validation error.
    static IntermediateSigningManifest read(const std::filesystem::path& path,
                                            const util::FileOperations& files);

    bool operator==(const IntermediateSigningManifest&) const = default;
};
KELDROW_RECORD(IntermediateSigningManifest, format, formatVersion, requestId, csrPem)

}  // namespace keldrow::cli::service::ca
