#include "cert/api/identity/KeldrowCertificateIdentity.h"

#include <gtest/gtest.h>

#include "util/Errors.h"

namespace keldrow::cert::api::identity {
namespace {

const std::string product(KeldrowCertificateIdentity::productUuidText);

TEST(KeldrowCertificateIdentityTest, AcceptsTheProductUuidInCanonicalForm) {
    for (const std::string& text : {product, "  " + product + " ", product + "\n", "\t" + product + "\r\n"}) {
        SCOPED_TRACE(text);
        const KeldrowCertificateIdentity identity = KeldrowCertificateIdentity::fromConfiguredUuid(text);
        EXPECT_EQ(identity.uuid().toString(), product);
        EXPECT_EQ(identity.oid(), KeldrowCertificateIdentity::oidFor(identity.uuid()));
        EXPECT_EQ(identity, KeldrowCertificateIdentity::product());
    }
}

TEST(KeldrowCertificateIdentityTest, TheProductOidIsPinned) {
    // Certificates already issued carry this OID; it must never change.
    EXPECT_EQ(KeldrowCertificateIdentity::product().oid(), "2.25.153720748903207419178006134806932778766");
    EXPECT_EQ(KeldrowCertificateIdentity::configurationKey, "keldrow.certificate.identity.uuid");
}

TEST(KeldrowCertificateIdentityTest, RefusesOtherValues) {
    const std::string required = "Keldrow certificate identity UUID is required";
    const std::string invalid = "Keldrow certificate identity UUID is invalid";
    const std::string mismatch = "Keldrow certificate identity UUID must match the pinned canonical value";
    std::string upper = product;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, required},
        {"", required},
        {"   ", required},
        {"\t\n", required},
        {upper, mismatch},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", mismatch},
        {"00000000-0000-0000-0000-000000000000", mismatch},
        {"1-1-1-1-1", mismatch},
        // A short group still reads, as another value.
        {"73a58a12-18b9-4525-89c1-8f7756666f0", mismatch},
        {"73a58a12-18b9-4525-89c1", invalid},
        {"73a58a12-18b9-4525-89c1-8f7756666f0g", invalid},
        {"73a58a12-18b9-4525-89c1-8f7756666f0e0", invalid},
        {"73a58a12-18b9-4525--8f7756666f0e", invalid},
        {"{73a58a12-18b9-4525-89c1-8f7756666f0e}", invalid},
        {"not a uuid", invalid},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text.value_or("<absent>"));
        try {
            KeldrowCertificateIdentity::fromConfiguredUuid(text);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_EQ(util::causeOf(e) != nullptr, message == invalid);
        }
    }
}

TEST(KeldrowCertificateIdentityTest, OidIsTheUnsignedDecimalOfTheBigEndianBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"00000000-0000-0000-0000-000000000000", "2.25.0"},
        {"00000000-0000-0000-0000-000000000001", "2.25.1"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "2.25.340282366920938463463374607431768211455"},
        // The first bit set still gives a positive number.
        {"80000000-0000-0000-0000-000000000000", "2.25.170141183460469231731687303715884105728"},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "2.25.20684434521572431564404614332563363086"},
    };
    for (const auto& [uuid, oid] : cases) {
        SCOPED_TRACE(uuid);
        EXPECT_EQ(KeldrowCertificateIdentity::oidFor(util::Uuid::parse(uuid)), oid);
    }
}

TEST(KeldrowCertificateIdentityTest, UuidBytesFollowTheHexadecimalDigits) {
    const auto bytes =
        KeldrowCertificateIdentity::uuidBytes(util::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], 0x11 * i) << i;
    }
}

}  // namespace
}  // namespace keldrow::cert::api::identity
