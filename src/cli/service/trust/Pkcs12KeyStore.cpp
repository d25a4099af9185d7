/*
 * Reads a PKCS#12 file into a flat list of bags, edits that list and encodes it again. load()
 * verifies the MAC, if there is one, before it opens the safes, then takes over the bags and
 * records how the file was protected so that store() can write it back alike. entries() works out
 * the Java view from the bags on each call, tying certificates to keys by their localKeyID
 * attribute. setCertificateEntry() and deleteEntry() change the list in memory, and the result
 * leaves through the bytes that store() returns.
 */
#include "cli/service/trust/Pkcs12KeyStore.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

using Pkcs12Ptr = std::unique_ptr<PKCS12, util::OpenSslDeleter<PKCS12_free>>;

// Java gives an encrypted certificate safe 10000 iterations of PBKDF2 and AES-256.
constexpr int certificateIterations = 10000;
// The value written into the trusted-key-usage attribute: any extended key usage, so the trust is
// not tied to one purpose.
constexpr const char* anyExtendedKeyUsageOid = "2.5.29.37.0";

// Returns the exception instead of throwing it, so that the throw stands at the call site and the
// compiler sees control end there.
KeyStoreException failure(std::string_view what) {
    return KeyStoreException(util::describeOpenSslErrors(what));
}

// A shrouded key bag is an encrypted private key; it is recognised by its type alone and never
// decrypted here.
bool isKey(const PKCS12_SAFEBAG* bag) {
    const int nid = PKCS12_SAFEBAG_get_nid(bag);
    return nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag;
}
// A certificate bag can hold a type other than X.509, so the inner type is tested too. Such a bag
// counts as neither key nor certificate, and store() puts it with the other bags.
bool isCertificate(const PKCS12_SAFEBAG* bag) {
    return PKCS12_SAFEBAG_get_nid(bag) == NID_certBag &&
           PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate;
}

// OpenSSL allocates the name, hence the owning buffer. A bag without the attribute gives an empty
// string.
std::string friendlyName(const PKCS12_SAFEBAG* bag) {
    const util::OpenSslBuffer<char> name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
    return name ? std::string(name.get()) : std::string();
}

// The id is raw bytes that may include zeros, so the string is built with an explicit length. A
// missing attribute gives nullopt, which differs from an empty id.
std::optional<std::string> localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id == nullptr || id->type != V_ASN1_OCTET_STRING)
        return std::nullopt;
    const ASN1_OCTET_STRING* octets = id->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
                       static_cast<std::size_t>(ASN1_STRING_length(octets)));
}

// Only the attribute's presence counts, not its value. Objects are compared directly, so it does
// not matter whether OpenSSL has a NID for this identifier.
bool hasTrustedKeyUsage(const PKCS12_SAFEBAG* bag) {
    const util::Asn1ObjectPtr trusted(OBJ_txt2obj(Pkcs12KeyStore::trustedKeyUsageOid, 1));
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    // A bag without attributes gives a null stack, whose count is -1, so the loop does not run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(attributes, i)), trusted.get()) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> certificateDer(const PKCS12_SAFEBAG* bag) {
    const util::X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
    if (!certificate)
        throw failure("A certificate of the PKCS#12 key store cannot be read");
    // Given a null pointer, i2d_X509 allocates the buffer and leaves der at its start. The
    // returned vector copies the bytes before `owned` frees them.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        throw failure("A certificate of the PKCS#12 key store cannot be encoded");
    const util::OpenSslBuffer<unsigned char> owned(der);
    return {der, der + length};
}

// A stack that lends the bags for encoding; the bags stay ours.
struct BorrowedBags {
    STACK_OF(PKCS12_SAFEBAG) * stack = sk_PKCS12_SAFEBAG_new_null();
    // Frees the stack but not its elements; sk_PKCS12_SAFEBAG_pop_free would destroy bags that
    // bags_ still owns.
    ~BorrowedBags() { sk_PKCS12_SAFEBAG_free(stack); }
};

}  // namespace

Pkcs12KeyStore Pkcs12KeyStore::load(std::span<const std::uint8_t> bytes, const util::SecretString& password) {
    const unsigned char* cursor = bytes.data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
    // d2i_PKCS12 moves the cursor past what it decoded, so trailing bytes leave it short of the
    // end and the input is refused.
    if (!p12 || cursor != bytes.data() + bytes.size()) {
        util::clearOpenSslErrors();
        throw KeyStoreException("The file is not a PKCS#12 key store.");
    }
    Pkcs12KeyStore store;
    const char* pass = password.reveal().c_str();
    const int passLength = static_cast<int>(password.size());
    // A file without a MAC skips the check, and store() then writes none either.
    store.mac_ = PKCS12_mac_present(p12.get()) == 1;
    if (store.mac_) {
        if (PKCS12_verify_mac(p12.get(), pass, passLength) != 1) {
            util::clearOpenSslErrors();
            throw KeyStoreException(
                "The PKCS#12 key store's integrity check failed: the password is wrong or the file was "
                "changed.");
        }
        const X509_ALGOR* macAlgorithm = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, &macAlgorithm, nullptr, &iterations, p12.get());
        const ASN1_OBJECT* digest = nullptr;
        X509_ALGOR_get0(&digest, nullptr, nullptr, macAlgorithm);
        store.macDigest_ = OBJ_obj2nid(digest);
        // The iteration count is optional in the format and defaults to 1. A zero or negative
        // count, including the -1 that ASN1_INTEGER_get returns on error, is raised to 1 below.
        store.macIterations_ = iterations ? static_cast<int>(ASN1_INTEGER_get(iterations)) : 1;
        if (store.macIterations_ < 1)
            store.macIterations_ = 1;
    }

    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    if (safes == nullptr)
        throw failure("The PKCS#12 key store's contents cannot be read");
    const std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> ownedSafes(
        safes, [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    bool sawCertificate = false;
    bool encryptedCertificate = false;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        const int nid = OBJ_obj2nid(safe->type);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        if (nid == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
        } else if (nid == NID_pkcs7_encrypted) {
            bags = PKCS12_unpack_p7encdata(safe, pass, passLength);
        } else {
            // Refused rather than skipped: contents left out here would be lost at the next
            // store().
            throw KeyStoreException("The PKCS#12 key store holds a part of an unknown kind.");
        }
        if (bags == nullptr)
            throw failure("A part of the PKCS#12 key store cannot be opened");
        for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
            if (isCertificate(bag)) {
                sawCertificate = true;
                encryptedCertificate = encryptedCertificate || nid == NID_pkcs7_encrypted;
            }
            // Ownership moves to bags_, which is why only the stack itself is freed after the
            // loop.
            store.bags_.emplace_back(bag);
        }
        sk_PKCS12_SAFEBAG_free(bags);
    }
    // All certificates are written into one safe, so a single encrypted one makes the whole safe
    // encrypted: one plain and one encrypted give true, two plain give false. A file with no
    // certificate gives true, so the first one added is encrypted.
    store.certificatesEncrypted_ = !sawCertificate || encryptedCertificate;
    return store;
}

std::vector<JavaKeyStore::Entry> Pkcs12KeyStore::entries() const {
    std::vector<JavaKeyStore::Entry> out;
    // Key ids are gathered first because a certificate bag may precede its key. Take a certificate
    // with id 01, a trusted certificate "ca" without an id, and a key "srv" with id 01: the first
    // is passed over, "ca" is listed, and "srv" is listed with the first certificate's DER.
    std::vector<std::string> keyIds;
    for (const auto& bag : bags_) {
        if (isKey(bag.get())) {
            if (const auto id = localKeyId(bag.get()))
                keyIds.push_back(*id);
        }
    }
    for (const auto& bag : bags_) {
        if (isKey(bag.get())) {
            JavaKeyStore::Entry entry{friendlyName(bag.get()), {}, false};
            if (const auto id = localKeyId(bag.get())) {
                for (const auto& other : bags_) {
                    // The first certificate sharing the key's id is taken. If none does, the key
                    // is still listed, with an empty certificateDer.
                    if (isCertificate(other.get()) && localKeyId(other.get()) == id) {
                        entry.certificateDer = certificateDer(other.get());
                        break;
                    }
                }
            }
            out.push_back(std::move(entry));
        } else if (isCertificate(bag.get())) {
            const auto id = localKeyId(bag.get());
            if (id && std::find(keyIds.begin(), keyIds.end(), *id) != keyIds.end())
                continue;  // part of a key's chain
            if (!hasTrustedKeyUsage(bag.get()))
                continue;  // Java does not load it as an entry either
            out.push_back({friendlyName(bag.get()), certificateDer(bag.get()), true});
        } else if (PKCS12_SAFEBAG_get_nid(bag.get()) == NID_secretBag) {
            out.push_back({friendlyName(bag.get()), {}, false});
        }
    }
    return out;
}

void Pkcs12KeyStore::setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> der,
                                         util::Instant) {
    // Must come before deleteEntry() below, which would remove a key of that name along with its
    // certificates. Case is ignored, so "CA1" is refused when a key is called "ca1". Secret
    // entries are refused too, as entries() lists them as not trusted certificates.
    for (const auto& entry : entries()) {
        if (util::equalsIgnoreCase(entry.alias, alias) && !entry.trustedCertificate) {
            throw KeyStoreException("The key-store alias " + alias + " already names a private key.");
        }
    }
    const unsigned char* cursor = der.data();
    const util::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate)
        throw failure("The certificate cannot be added to the PKCS#12 key store");
    BagPtr bag(PKCS12_SAFEBAG_create_cert(certificate.get()));
    const util::Asn1ObjectPtr anyUsage(OBJ_txt2obj(anyExtendedKeyUsageOid, 1));
    // For V_ASN1_OBJECT with length -1, OpenSSL takes the pointer as an ASN1_OBJECT and copies it,
    // hence the cast.
    if (!bag || PKCS12_add_friendlyname_utf8(bag.get(), alias.c_str(), -1) != 1 ||
        PKCS12_add1_attr_by_txt(bag.get(), trustedKeyUsageOid, V_ASN1_OBJECT,
                                reinterpret_cast<const unsigned char*>(anyUsage.get()), -1) != 1) {
        throw failure("The certificate cannot be added to the PKCS#12 key store");
    }
    // The old entry goes only once the new bag is complete, so a failure above leaves the store
    // unchanged. Without this step a renewed certificate would appear twice under its alias.
    deleteEntry(alias);
    bags_.push_back(std::move(bag));
}

// Removes a key together with the bags that share its localKeyID, whatever their names. The ids
// are collected before erasing, since those bags may stand ahead of the key. An alias that matches
// nothing changes nothing.
void Pkcs12KeyStore::deleteEntry(const std::string& alias) {
    std::vector<std::string> removedKeyIds;
    for (const auto& bag : bags_) {
        if (isKey(bag.get()) && util::equalsIgnoreCase(friendlyName(bag.get()), alias)) {
            if (const auto id = localKeyId(bag.get()))
                removedKeyIds.push_back(*id);
        }
    }
    std::erase_if(bags_, [&](const BagPtr& bag) {
        const auto id = localKeyId(bag.get());
        if (id && std::find(removedKeyIds.begin(), removedKeyIds.end(), *id) != removedKeyIds.end())
            return true;
        if (isKey(bag.get()) || PKCS12_SAFEBAG_get_nid(bag.get()) == NID_secretBag) {
            return util::equalsIgnoreCase(friendlyName(bag.get()), alias);
        }
        // The !id test keeps a certificate that belongs to another key's chain but happens to bear
        // the same friendly name.
        return isCertificate(bag.get()) && !id && util::equalsIgnoreCase(friendlyName(bag.get()), alias);
    });
}

std::vector<std::uint8_t> Pkcs12KeyStore::store(const util::SecretString& password) const {
    BorrowedBags certificates;
    BorrowedBags others;
    if (!certificates.stack || !others.stack)
        throw failure("The PKCS#12 key store cannot be written");
    for (const auto& bag : bags_) {
        sk_PKCS12_SAFEBAG_push(isCertificate(bag.get()) ? certificates.stack : others.stack, bag.get());
    }
    const char* pass = password.reveal().c_str();
    const int passLength = static_cast<int>(password.size());
    const std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
        sk_PKCS7_new_null(), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    // A successful push hands the safe to the stack; after a failed one it is still ours and must
    // be freed. PKCS7_free accepts null.
    const auto add = [&](PKCS7* safe) {
        if (safe == nullptr || sk_PKCS7_push(safes.get(), safe) == 0) {
            PKCS7_free(safe);
            throw failure("The PKCS#12 key store cannot be written");
        }
    };
    if (sk_PKCS12_SAFEBAG_num(certificates.stack) > 0) {
        // A cipher NID, not a PBE one, makes OpenSSL use PBES2 with PBKDF2. With no salt given it
        // draws a random one, so two writes of the same store differ.
        add(certificatesEncrypted_
                ? PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass, passLength, nullptr, 0,
                                           certificateIterations, certificates.stack, nullptr, nullptr)
                : PKCS12_pack_p7data(certificates.stack));
    }
    // Shrouded keys go out as they were read, so they still open only with the password they were
    // encrypted under, whatever password is given here.
    if (sk_PKCS12_SAFEBAG_num(others.stack) > 0)
        add(PKCS12_pack_p7data(others.stack));

    const Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
    if (!p12 || PKCS12_pack_authsafes(p12.get(), safes.get()) != 1) {
        throw failure("The PKCS#12 key store cannot be written");
    }
    // The MAC covers the packed safes, so it can be set only after PKCS12_pack_authsafes.
    if (mac_) {
        const EVP_MD* digest = EVP_get_digestbynid(macDigest_);
        if (digest == nullptr ||
            PKCS12_set_mac(p12.get(), pass, passLength, nullptr, 0, macIterations_, digest) != 1) {
            throw failure("The PKCS#12 key store's integrity code cannot be made");
        }
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0)
        throw failure("The PKCS#12 key store cannot be encoded");
    const util::OpenSslBuffer<unsigned char> owned(der);
    return {der, der + length};
}

}  // namespace keldrow::cli::service::trust
