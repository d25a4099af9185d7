/*
 * Checks the validation of CA certificate inventories while they are decoded. Cases start from one
 * valid root item and alter a few properties, so that each refusal can be traced to the altered
 * ones. Broken rules of an item or of the whole response come with their own messages, whereas
 * malformed JSON, unknown properties and bad constants count as invalid.
 */
#include "cert/api/contract/inventory/CaCertificateInventoryResponse.h"

#include <gtest/gtest.h>

#include "support/JsonCases.h"

namespace keldrow::cert::api::contract::inventory {
namespace {

using testing::invalid;
using testing::patched;

const std::string fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Has to stay below fingerprint: globals of one file are initialised in the order they are
// defined, and this text is built from that one.
const std::string rootItem = R"({
    "certificateId": "0f8fad5b-d9cb-469f-a165-70867728950e", "role": "ROOT",
    "familyId": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "rootId": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "intermediateId": null, "subjectDn": "CN=Root", "fingerprintSha256": ")" +
                             fingerprint + R"(",
    "status": "ACTIVE", "notBefore": "2026-01-01T00:00:00Z", "notAfter": "2036-01-01T00:00:00Z", "version": 0})";

// Validity bounds are compared only when both are given, and notAfter must be strictly later: one
// nanosecond is enough, equal times are refused. An intermediate needs no rootId, and a root may
// carry an intermediateId.
TEST(CaCertificateInventoryResponseTest, ChecksEachItemInOrder) {
    const auto with = [](const std::string& patch) { return patched(rootItem, patch); };
    const std::string required = "certificateId, role, familyId, and status are required";
    // The length cases derive from the 64 digits above. Dropping the first leaves 63 and appending
    // a 0 gives 65. Dropping one and adding a space or a "g" gives 64 again, so there only the
    // character itself can be the reason for the refusal. Upper-case digits are accepted.
    const std::string badFingerprint = "fingerprintSha256 must be a 64-character hexadecimal value";
    // Rows with two defects fix the order of the checks, since only the first message is reported.
    // Required properties come before the fingerprint, the id that belongs to the role before the
    // subject, the subject before the version, and the version before the validity bounds.
    testing::expectDecoding<CaCertificateInventoryItem>({
        {"root", rootItem, std::nullopt},
        {"intermediate without rootId",
         with(
             R"({"role": "INTERMEDIATE", "rootId": null, "intermediateId": "16fd2706-8baf-433b-82eb-8c7fada847da"})"),
         std::nullopt},
        {"root with an intermediateId", with(R"({"intermediateId": "16fd2706-8baf-433b-82eb-8c7fada847da"})"),
         std::nullopt},
        {"upper-case fingerprint",
         with(R"({"fingerprintSha256": "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"})"),
         std::nullopt},
        {"notAfter one nanosecond later",
         with(R"({"notBefore": "2026-01-01T00:00:00Z", "notAfter": "2026-01-01T00:00:00.000000001Z"})"),
         std::nullopt},
        {"only notBefore", with(R"({"notAfter": null})"), std::nullopt},
        {"only notAfter", with(R"({"notBefore": null})"), std::nullopt},
        {"no version", with(R"({"version": null})"), std::nullopt},

        {"no certificateId and a bad fingerprint",
         with(R"({"certificateId": null, "fingerprintSha256": "ab"})"), required},
        {"no role", with(R"({"role": null})"), required},
        {"no familyId", with(R"({"familyId": null})"), required},
        {"no status", with(R"({"status": null})"), required},
        {"root without rootId, blank subject", with(R"({"rootId": null, "subjectDn": " "})"),
         "rootId is required for a Root certificate"},
        {"intermediate without intermediateId", with(R"({"role": "INTERMEDIATE", "subjectDn": null})"),
         "intermediateId is required for an Intermediate certificate"},
        {"subject of three spaces", with(R"({"subjectDn": "   ", "version": -1})"), "subjectDn is required"},
        {"no subject", with(R"({"subjectDn": null})"), "subjectDn is required"},
        {"no fingerprint", with(R"({"fingerprintSha256": null})"), badFingerprint},
        {"colon-separated fingerprint",
         with(
             R"({"fingerprintSha256": "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef"})"),
         badFingerprint},
        {"63 digits", with(R"({"fingerprintSha256": ")" + fingerprint.substr(1) + R"("})"), badFingerprint},
        {"65 digits", with(R"({"fingerprintSha256": ")" + fingerprint + R"(0"})"), badFingerprint},
        {"surrounding space", with(R"({"fingerprintSha256": " )" + fingerprint.substr(1) + R"("})"),
         badFingerprint},
        {"not hexadecimal", with(R"({"fingerprintSha256": ")" + fingerprint.substr(1) + R"(g"})"),
         badFingerprint},
        {"negative version", with(R"({"version": -1, "notAfter": "2020-01-01T00:00:00Z"})"),
         "version must be non-negative"},
        {"equal validity bounds", with(R"({"notAfter": "2026-01-01T00:00:00Z"})"),
         "notAfter must be after notBefore"},

        {"unknown role", with(R"({"role": "LEAF"})"), invalid},
        {"status in lower case", with(R"({"status": "active"})"), invalid},
        {"extra property", with(R"({"serialNumber": "01"})"), invalid},
    });
}

TEST(CaCertificateInventoryResponseTest, RequiresScopeAndItems) {
    const std::string scope = R"("scope": {"team": "t1", "environment": "prod"})";
    // The items must be present here, though they may be empty; null is refused like an absent
    // list. The same item twice is accepted, so ids are not checked for duplicates. A bad item
    // passes its own message up through the list, but a scope that is refused shows up only as
    // invalid.
    testing::expectDecoding<CaCertificateInventoryResponse>({
        {"two items", "{" + scope + R"(, "items": [)" + rootItem + ", " + rootItem + "]}", std::nullopt},
        {"empty items", "{" + scope + R"(, "items": []})", std::nullopt},
        {"null items", "{" + scope + R"(, "items": null})", "scope and items are required"},
        {"no items", "{" + scope + "}", "scope and items are required"},
        {"no scope", R"({"items": []})", "scope and items are required"},
        {"null entry", "{" + scope + R"(, "items": [null]})", invalid},
        {"bad item", "{" + scope + R"(, "items": [)" + patched(rootItem, R"({"version": -1})") + "]}",
         "version must be non-negative"},
        {"scope the PKI scope refuses", R"({"scope": {"team": "a b"}, "items": []})", invalid},
        {"extra property", "{" + scope + R"(, "items": [], "total": 0})", invalid},
    });
    const auto inventory = util::readJsonText<CaCertificateInventoryResponse>(
        "{" + scope + R"(, "items": [)" + patched(rootItem, R"({"subjectDn": "CN=A"})") + ", " +
        patched(rootItem, R"({"subjectDn": "CN=B"})") + "]}");
    // Fatal, because the two lookups below need both entries. They also show that the order of the
    // body is kept.
    ASSERT_EQ(inventory.items->size(), 2u);
    EXPECT_EQ(inventory.items->at(0).subjectDn, "CN=A");
    EXPECT_EQ(inventory.items->at(1).subjectDn, "CN=B");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix. The rest of the long text is left unchecked.
    EXPECT_EQ(util::toText(inventory).rfind(
                  "CaCertificateInventoryResponse[scope=PkiScope[team=t1, environment=prod], "
                  "items=[CaCertificateInventoryItem[certificateId=0f8fad5b-",
                  0),
              0u);
}

}  // namespace
}  // namespace keldrow::cert::api::contract::inventory
