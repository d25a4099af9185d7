/*
 * Reads and writes the JKS format: a header of three 32-bit words, the entries, then a SHA-1
 * digest keyed with the password. Loading walks the entries with a bounds-checked cursor and
 * keeps, beside the parsed alias and certificate, the exact bytes of each entry. Storing joins
 * those bytes again under a fresh header and digest, so an entry that was not replaced comes out
 * unchanged. New entries are encoded once, when they are set, in the layout of the store's
 * version.
 */
#include "cli/service/trust/JksKeyStore.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

constexpr std::uint32_t magic = 0xFEEDFEED;
constexpr std::uint32_t privateKeyTag = 1;
constexpr std::uint32_t trustedCertificateTag = 2;
constexpr std::string_view whitener = "Mighty Aphrodite";
constexpr std::size_t digestLength = 20;

KeyStoreException damaged(std::string_view what) {
    return KeyStoreException("The JKS key store is damaged: " + std::string(what) + ".");
}

// A big-endian cursor over the caller's buffer. The spans it hands out point into that buffer and
// copy nothing, so the buffer must outlive them. Reads move forward through take, which keeps the
// position within the size.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }

    std::span<const std::uint8_t> take(std::size_t count) {
        // Compared with what is left, not as position plus count, so a huge length read from the
        // file cannot overflow the sum.
        if (count > remaining())
            throw damaged("it ends inside an entry");
        const auto piece = bytes_.subspan(position_, count);
        position_ += count;
        return piece;
    }
    std::uint16_t u16() {
        const auto b = take(2);
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    }
    std::uint32_t u32() {
        const auto b = take(4);
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    }
    std::span<const std::uint8_t> sized() {
        const std::uint32_t length = u32();
        return take(length);
    }
    // A text in Java's modified UTF-8, as UTF-8.
    std::string text() { return fromModifiedUtf8(take(u16())); }

  private:
    static std::string fromModifiedUtf8(std::span<const std::uint8_t> bytes) {
        // Java writes U+0000 as C0 80 and characters outside the BMP as two
        // three-byte surrogates; everything else is plain UTF-8.
        std::u16string units;
        for (std::size_t i = 0; i < bytes.size();) {
            const std::uint8_t b = bytes[i];
            if (b < 0x80) {
                units.push_back(b);
                i += 1;
            } else if ((b & 0xE0) == 0xC0 && i + 1 < bytes.size()) {
                // For example C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
                units.push_back(static_cast<char16_t>((b & 0x1F) << 6 | (bytes[i + 1] & 0x3F)));
                i += 2;
            } else if ((b & 0xF0) == 0xE0 && i + 2 < bytes.size()) {
                units.push_back(static_cast<char16_t>((b & 0x0F) << 12 | (bytes[i + 1] & 0x3F) << 6 |
                                                      (bytes[i + 2] & 0x3F)));
                i += 3;
            } else {
                throw damaged("an alias is not valid modified UTF-8");
            }
        }
        // Converted only once all units are gathered, since the two halves of a surrogate pair
        // arrive as separate sequences.
        return util::fromUtf16(units);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void putU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void putBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
// The inverse of the reader's text: a 16-bit byte count, then one to three bytes per UTF-16 unit.
// Surrogates are encoded one by one, so D83D becomes ED A0 BD.
void putText(std::vector<std::uint8_t>& out, std::string_view text) {
    std::vector<std::uint8_t> encoded;
    for (const char16_t unit : util::toUtf16(text)) {
        // Zero is kept out of the one-byte form and falls to the next branch, which writes it as
        // C0 80.
        if (unit != 0 && unit < 0x80) {
            encoded.push_back(static_cast<std::uint8_t>(unit));
        } else if (unit < 0x800) {
            encoded.push_back(static_cast<std::uint8_t>(0xC0 | unit >> 6));
            encoded.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
        } else {
            encoded.push_back(static_cast<std::uint8_t>(0xE0 | unit >> 12));
            encoded.push_back(static_cast<std::uint8_t>(0x80 | (unit >> 6 & 0x3F)));
            encoded.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
        }
    }
    // The limit is on encoded bytes, not characters, because the count in front has only 16 bits.
    if (encoded.size() > 0xFFFF)
        throw KeyStoreException("A key-store alias is too long.");
    putU16(out, static_cast<std::uint16_t>(encoded.size()));
    putBytes(out, encoded);
}

}  // namespace

// Hashes the password as two big-endian bytes per UTF-16 unit ("a" is 00 61), then the fixed
// whitener, then the store's bytes. Loading and storing both use it, so the order must stay the
// same for a written store to open again.
std::vector<std::uint8_t> JksKeyStore::integrityDigest(std::span<const std::uint8_t> bytes,
                                                       const util::SecretString& password) {
    std::u16string units = util::toUtf16(password.reveal());
    std::vector<std::uint8_t> key;
    // Reserved in full so that the vector does not grow and leave pieces of the password in freed
    // memory.
    key.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        key.push_back(static_cast<std::uint8_t>(unit >> 8));
        key.push_back(static_cast<std::uint8_t>(unit));
    }
    util::wipe(units.data(), units.size() * sizeof(char16_t));

    std::vector<std::uint8_t> digest(digestLength);
    const util::EvpMdCtxPtr context(EVP_MD_CTX_new());
    unsigned int length = 0;
    const bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), key.data(), key.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), whitener.data(), whitener.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
                    EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
    // Wiped before the result is checked, so that the throw below cannot skip it.
    util::wipe(key.data(), key.size());
    if (!ok || length != digestLength)
        throw KeyStoreException(util::describeOpenSslErrors("SHA-1 failed"));
    return digest;
}

JksKeyStore JksKeyStore::load(std::span<const std::uint8_t> bytes, const util::SecretString& password) {
    Reader in(bytes);
    // The smallest store is 12 header bytes and a 20-byte digest, 32 in all. The size is tested
    // first, so a shorter file gets this message and not the one for a damaged store.
    if (bytes.size() < 12 + digestLength || in.u32() != magic) {
        throw KeyStoreException("The file is not a JKS key store.");
    }
    JksKeyStore store;
    store.version_ = in.u32();
    if (store.version_ != 1 && store.version_ != 2)
        throw damaged("its version is unknown");
    const std::uint32_t count = in.u32();
    // The count needs no check of its own: each pass consumes bytes, so a count larger than the
    // file holds ends in the reader's exception.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = in.position();
        StoredEntry stored;
        const std::uint32_t tag = in.u32();
        stored.entry.alias = in.text();
        in.take(8);  // creation time, kept in the entry's bytes
        const auto certificate = [&] {
            // Version 1 has no type text before a certificate; reading one there would shift all
            // that follows.
            if (store.version_ == 2)
                in.text();  // certificate type, "X.509"
            return in.sized();
        };
        if (tag == privateKeyTag) {
            in.sized();  // the protected key, never opened here
            const std::uint32_t chainLength = in.u32();
            // Later certificates of the chain are read only to move past them; they survive in the
            // entry's raw bytes. A chain of length 0 leaves the certificate empty.
            for (std::uint32_t c = 0; c < chainLength; ++c) {
                const auto der = certificate();
                if (c == 0)
                    stored.entry.certificateDer.assign(der.begin(), der.end());
            }
        } else if (tag == trustedCertificateTag) {
            const auto der = certificate();
            stored.entry.certificateDer.assign(der.begin(), der.end());
            stored.entry.trustedCertificate = true;
        } else {
            throw damaged("it holds an entry of an unknown kind");
        }
        // Covers the entry from its tag to its last byte, including the parts that were skipped
        // above.
        const auto encoded = bytes.subspan(start, in.position() - start);
        stored.encoded.assign(encoded.begin(), encoded.end());
        store.entries_.push_back(std::move(stored));
    }
    // Where the digest starts is known only after the last entry has been walked, so the integrity
    // check has to follow the parsing. Until it passes, nothing parsed leaves this function.
    const std::size_t digestAt = in.position();
    const auto digest = in.take(digestLength);
    if (in.remaining() != 0)
        throw damaged("bytes follow its integrity digest");
    const auto expected = integrityDigest(bytes.first(digestAt), password);
    // Compares in a time that does not depend on where the bytes differ.
    if (CRYPTO_memcmp(expected.data(), digest.data(), digestLength) != 0) {
        throw KeyStoreException(
            "The JKS key store's integrity check failed: the password is wrong or the file was changed.");
    }
    return store;
}

std::vector<JavaKeyStore::Entry> JksKeyStore::entries() const {
    std::vector<JavaKeyStore::Entry> out;
    out.reserve(entries_.size());
    for (const auto& stored : entries_)
        out.push_back(stored.entry);
    return out;
}

void JksKeyStore::setCertificateEntry(const std::string& alias, std::span<const std::uint8_t> certificateDer,
                                      util::Instant created) {
    StoredEntry stored;
    // The alias is stored in lower case, whatever case the caller used.
    stored.entry = {util::toLowerCase(alias), {certificateDer.begin(), certificateDer.end()}, true};
    putU32(stored.encoded, trustedCertificateTag);
    putText(stored.encoded, stored.entry.alias);
    // Milliseconds since the epoch: 1 second and 500,000,000 nanoseconds give 1500.
    putU64(stored.encoded,
           static_cast<std::uint64_t>(created.epochSecond() * 1000 + created.nano() / 1'000'000));
    if (version_ == 2)
        putText(stored.encoded, "X.509");
    putU32(stored.encoded, static_cast<std::uint32_t>(certificateDer.size()));
    putBytes(stored.encoded, certificateDer);

    // Aliases match without regard to case. A trusted certificate is replaced at its place, which
    // keeps the file's order; a private key is refused, and the entries stay as they were.
    const auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const StoredEntry& e) {
        return util::equalsIgnoreCase(e.entry.alias, alias);
    });
    if (existing == entries_.end()) {
        entries_.push_back(std::move(stored));
    } else if (existing->entry.trustedCertificate) {
        *existing = std::move(stored);
    } else {
        throw KeyStoreException("The key-store alias " + alias + " already names a private key.");
    }
}

// Removes every entry whose alias matches, ignoring case and whatever its kind, so the caller
// decides which aliases may go. Without a match nothing changes.
void JksKeyStore::deleteEntry(const std::string& alias) {
    std::erase_if(entries_,
                  [&](const StoredEntry& e) { return util::equalsIgnoreCase(e.entry.alias, alias); });
}

std::vector<std::uint8_t> JksKeyStore::store(const util::SecretString& password) const {
    std::vector<std::uint8_t> out;
    putU32(out, magic);
    // The version that was read is kept, because the raw entries are laid out for it.
    putU32(out, version_);
    putU32(out, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& stored : entries_)
        putBytes(out, stored.encoded);
    // The digest is computed over the header and entries before it is appended, the same range
    // that load checks.
    putBytes(out, integrityDigest(out, password));
    return out;
}

}  // namespace keldrow::cli::service::trust
