/*
 * Parses a URI reference in one pass from left to right and throws UriSyntaxError with a byte
 * index at the first part that does not fit. The parser first decides whether there is a scheme,
 * then reads either an opaque part or an authority, path and query, and last the fragment. Its
 * parsing steps take a start index and mostly return the index where they stopped, while the parts
 * they find are stored in a shared result. An authority is read as user info, host and port first,
 * and kept as plain text when that fails but its characters are allowed.
 */
#include "util/UriReference.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/Text.h"

namespace keldrow::util {

// The message joins the reason, the byte index and the whole input, as in "Expected scheme name at
// index 0: :a".
UriSyntaxError::UriSyntaxError(const std::string& reason, std::string_view input, std::size_t index)
    : ArgumentError(reason + " at index " + std::to_string(index) + ": " + std::string(input)) {}

namespace {

// Character classes of RFC 2396.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlphanum(char c) {
    return isAlpha(c) || isDigit(c);
}
bool isMark(char c) {
    // strchr also finds the terminating zero of the set, so a zero byte in the input would pass as
    // a member without the first test. The same holds for isReserved and isIn.
    return c != '\0' && std::strchr("-_.!~*'()", c) != nullptr;
}
bool isUnreserved(char c) {
    return isAlphanum(c) || isMark(c);
}
bool isReserved(char c) {
    return c != '\0' && std::strchr(";/?:@&=+$,[]", c) != nullptr;
}
bool isIn(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool isUserInfo(char c) {
    return isUnreserved(c) || isIn(c, ";:&=+$,");
}
bool isServer(char c) {
    return isUserInfo(c) || isIn(c, "[]@");
}
bool isRegName(char c) {
    return isUnreserved(c) || isIn(c, "$,;:@&=+");
}
bool isPchar(char c) {
    return isUnreserved(c) || isIn(c, ":@&=+$,");
}
bool isPath(char c) {
    return isPchar(c) || isIn(c, ";/");
}
bool isUric(char c) {
    return isReserved(c) || isUnreserved(c);
}
bool isScheme(char c) {
    return isAlphanum(c) || isIn(c, "+-.");
}
bool isScopeId(char c) {
    return isAlphanum(c) || isIn(c, "_.");
}

using CharClass = bool (*)(char);

// Reads one text, then is thrown away: the result is filled in step by step and not cleared
// between calls. The input is held as a view, so its characters must outlive the parser.
class Parser {
  public:
    explicit Parser(std::string_view input) : in_(input), n_(input.size()) {}

    UriReference parse() {
        // A colon makes a scheme only when it comes before any "/", "?" or "#". In "a/b:c" the
        // scan stops at the slash, so the text is read as a relative reference with a colon in its
        // path.
        std::size_t p = scanUntil(0, n_, "/?#", ":");
        if (p < n_ && in_[p] == ':') {
            if (p == 0) {
                fail("Expected scheme name", 0);
            }
            if (!isAlpha(in_[0])) {
                fail("Illegal character in scheme name", 0);
            }
            for (std::size_t i = 1; i < p; ++i) {
                if (!isScheme(in_[i])) {
                    fail("Illegal character in scheme name", i);
                }
            }
            uri_.scheme = std::string(in_.substr(0, p));
            ++p;
            // A slash after the scheme means a hierarchical URI; anything else, as in
            // "mailto:a@b", is opaque. Of an opaque part the result keeps just the flag, after its
            // characters have been checked.
            if (at(p, '/')) {
                p = parseHierarchical(p, n_);
            } else {
                const std::size_t q = scanUntil(p, n_, "#", "");
                // Neither "x:" nor "x:#f" has anything between the colon and the end or the
                // fragment, so both are refused.
                if (q <= p) {
                    fail("Expected scheme-specific part", p);
                }
                check(p, q, isUric, true, "opaque part");
                uri_.opaque = true;
                p = q;
            }
        } else {
            p = parseHierarchical(0, n_);
        }
        if (at(p, '#')) {
            // The fragment runs to the end of the input. A second "#" is not in the class, so
            // "a#b#c" fails at index 3.
            check(p + 1, n_, isUric, true, "fragment");
            uri_.fragment = std::string(in_.substr(p + 1));
            p = n_;
        }
        if (p < n_) {
            fail("Expected end of URI", p);
        }
        return uri_;
    }

  private:
    [[noreturn]] void fail(const std::string& reason, std::size_t index) const {
        throw UriSyntaxError(reason, in_, index);
    }

    bool at(std::size_t p, char c) const { return p < n_ && in_[p] == c; }

    // The first index in [start, end) holding one of `stop`, or `end`; stops
    // with that index also at one of `hit`.
    std::size_t scanUntil(std::size_t start, std::size_t end, const char* stop, const char* hit) const {
        for (std::size_t p = start; p < end; ++p) {
            if (isIn(in_[p], stop)) {
                return p;
            }
            if (isIn(in_[p], hit)) {
                return p;
            }
        }
        return end;
    }

    // A "%" escape or, where `escaped` allows it, a visible non-ASCII code point.
    std::size_t scanEscape(std::size_t p, std::size_t end) const {
        const char c = in_[p];
        if (c == '%') {
            if (p + 2 < end && isHex(in_[p + 1]) && isHex(in_[p + 2])) {
                return p + 3;
            }
            fail("Malformed escape pair", p);
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::size_t next = p;
            const char32_t cp = nextCodePoint(in_, next);
            const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
            const bool space = cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                               cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
            if (!control && !space && next > p) {
                return next;
            }
        }
        return p;
    }

    // The end of the run of [start, end) in the class (with escapes when allowed).
    std::size_t scan(std::size_t start, std::size_t end, CharClass cls, bool escaped) const {
        std::size_t p = start;
        while (p < end) {
            // The class is asked before the escape rule, so a class that accepts "%" itself
            // switches off the check for two digits after it.
            if (cls(in_[p])) {
                ++p;
                continue;
            }
            if (escaped) {
                const std::size_t q = scanEscape(p, end);
                if (q > p) {
                    p = q;
                    continue;
                }
            }
            break;
        }
        return p;
    }

    // Throws at the first character that scan does not accept, and passes for an empty range.
    void check(std::size_t start, std::size_t end, CharClass cls, bool escaped, const char* what) const {
        const std::size_t p = scan(start, end, cls, escaped);
        if (p < end) {
            fail(std::string("Illegal character in ") + what, p);
        }
    }

    std::size_t parseHierarchical(std::size_t start, std::size_t n) {
        std::size_t p = start;
        if (at(p, '/') && at(p + 1, '/')) {
            p += 2;
            const std::size_t q = scanUntil(p, n, "/?#", "");
            if (q > p) {
                p = parseAuthority(p, q);
            } else if (q >= n) {
                fail("Expected authority", p);
            }
        }
        std::size_t q = scanUntil(p, n, "?#", "");
        check(p, q, isPath, true, "path");
        uri_.path = std::string(in_.substr(p, q - p));
        p = q;
        if (at(p, '?')) {
            ++p;
            q = scanUntil(p, n, "#", "");
            check(p, q, isUric, true, "query");
            // The stored query leaves out the "?" that opens it.
            uri_.query = std::string(in_.substr(p, q - p));
            p = q;
        }
        return p;
    }

    // Tries the server form first and falls back to the plain form. For "a_b:80" the host name
    // fails at the underscore, but each character is allowed in a plain authority, so the text is
    // stored in `authority` and the host stays unset. Where brackets rule out the plain form, as
    // in "[::1", the error of the server form is the one reported.
    std::size_t parseAuthority(std::size_t start, std::size_t n) {
        // A bracketed IPv6 literal may carry a "%" zone, which is no escape.
        const bool bracketed = in_.substr(start, n - start).find(']') != std::string_view::npos;
        // Without "%" in the class, the zone of "[fe80::1%eth0]" would be taken as a malformed
        // escape and throw before the address is parsed.
        const CharClass serverClass = bracketed ? [](char c) { return isServer(c) || c == '%'; } : isServer;
        const bool server = scan(start, n, serverClass, true) == n;
        const bool regChars = scan(start, n, isRegName, true) == n;
        if (regChars && !server) {
            uri_.authority = std::string(in_.substr(start, n - start));
            return n;
        }
        std::size_t q = start;
        std::optional<UriSyntaxError> serverFailure;
        if (server) {
            try {
                q = parseServer(start, n);
                if (q < n) {
                    fail("Expected end of authority", q);
                }
                uri_.authority = std::string(in_.substr(start, n - start));
            } catch (const UriSyntaxError& e) {
                // parseServer may have stored user info or a host before it failed, so these are
                // cleared; otherwise a plain authority would carry parts of a failed attempt.
                uri_.userInfo.reset();
                uri_.host.reset();
                uri_.port = -1;
                serverFailure = e;
                // Moving back to the start makes the test below see an unfinished authority and
                // choose between the fallback and the saved error.
                q = start;
            }
        }
        if (q < n) {
            if (regChars) {
                uri_.authority = std::string(in_.substr(start, n - start));
            } else if (serverFailure) {
                throw *serverFailure;
            } else {
                fail("Illegal character in authority", q);
            }
        }
        return n;
    }

    std::size_t parseServer(std::size_t start, std::size_t n) {
        std::size_t p = start;
        // In "user@host:80" the scan stops at the "@", "user" becomes the user info and the host
        // starts after it. Without an "@" the scan ends at `n` and the host starts at once.
        std::size_t q = scanUntil(p, n, "/?#", "@");
        if (q < n && in_[q] == '@') {
            check(p, q, isUserInfo, true, "user info");
            uri_.userInfo = std::string(in_.substr(p, q - p));
            p = q + 1;
        }
        if (at(p, '[')) {
            ++p;
            q = scanUntil(p, n, "/?#", "]");
            if (q > p && q < n && in_[q] == ']') {
                // A "%" inside the brackets separates the address from its scope id, which must
                // not be empty.
                const std::size_t r = scanUntil(p, q, "", "%");
                if (r < q) {
                    parseIpv6(p, r);
                    if (r + 1 == q) {
                        fail("Expected scope id", r + 1);
                    }
                    check(r + 1, q, isScopeId, false, "scope id");
                } else {
                    parseIpv6(p, q);
                }
                // The host keeps its brackets and any scope id. For "[::1]" at index 0, p is 1 and
                // q is 4, so five characters are taken from index 0.
                uri_.host = std::string(in_.substr(p - 1, q - p + 2));
                p = q + 1;
            } else {
                fail("Expected closing bracket for IPv6 address", q);
            }
        } else {
            q = parseIpv4(p, n);
            if (q <= p) {
                q = parseHostname(p, n);
            }
            p = q;
        }
        if (at(p, ':')) {
            ++p;
            q = scanUntil(p, n, "/", "");
            // A colon with no digits after it is accepted and leaves the port as it was.
            if (q > p) {
                check(p, q, isDigit, false, "port number");
                // Any run of digits is a port, leading zeros included; one too
                // large for an int reads as the largest int, so that the
                // caller's range check names it rather than the host.
                long long value = 0;
                for (std::size_t i = p; i < q; ++i) {
                    // Limiting the value at each step keeps the multiplication within long long
                    // however many digits there are: "99999999999" gives 2147483647, and "080"
                    // gives 80.
                    value = std::min<long long>(value * 10 + (in_[i] - '0'), std::numeric_limits<int>::max());
                }
                uri_.port = static_cast<int>(value);
                p = q;
            }
        }
        if (p < n) {
            fail("Expected port number", p);
        }
        return p;
    }

    // One decimal byte of at most three digits; returns `start` when there is none.
    std::size_t scanByte(std::size_t start, std::size_t end) const {
        const std::size_t q = scan(start, end, isDigit, false);
        // The length is tested before the conversion, so std::stoi gets at most three digits and
        // cannot go out of range. "255" is accepted, while "256" and "1234" are not.
        if (q <= start || q - start > 3 || std::stoi(std::string(in_.substr(start, q - start))) > 255) {
            return start;
        }
        return q;
    }

    // A dotted-quad IPv4 address followed by nothing or ":"; returns `start` when
    // there is none.
    std::size_t parseIpv4(std::size_t start, std::size_t n) {
        const std::size_t m = scan(
            start, n, [](char c) { return isDigit(c) || c == '.'; }, false);
        if (m <= start) {
            return start;
        }
        std::size_t p = start;
        for (int part = 0; part < 4; ++part) {
            if (part > 0) {
                if (!at(p, '.') || p >= m) {
                    return start;
                }
                ++p;
            }
            const std::size_t q = scanByte(p, m);
            if (q <= p) {
                return start;
            }
            p = q;
        }
        // The four bytes must use up the whole run of digits and dots, so "1.2.3.4.5" is refused.
        // The host is stored after this test, so a refusal leaves the result untouched for
        // parseHostname.
        if (p < m || (p < n && in_[p] != ':')) {
            return start;
        }
        uri_.host = std::string(in_.substr(start, p - start));
        return p;
    }

    // Reads labels separated by dots. Each starts with a letter or digit, may hold hyphens after
    // that and must not end in one. A dot after the last label is accepted, while "a..b" fails at
    // the second dot.
    std::size_t parseHostname(std::size_t start, std::size_t n) {
        std::size_t p = start;
        // An index past the range stands for "no label found yet", which gives "Expected hostname"
        // for an authority such as "user@".
        std::size_t last = n + 1;  // start of the last label
        do {
            std::size_t q = scan(p, n, isAlphanum, false);
            if (q <= p) {
                break;
            }
            last = p;
            p = q;
            q = scan(
                p, n, [](char c) { return isAlphanum(c) || c == '-'; }, false);
            if (q > p) {
                if (in_[q - 1] == '-') {
                    fail("Illegal character in hostname", q - 1);
                }
                p = q;
            }
            if (!at(p, '.')) {
                break;
            }
            ++p;
        } while (p < n);
        if (p < n && !at(p, ':')) {
            fail("Illegal character in hostname", p);
        }
        if (last == n + 1) {
            fail("Expected hostname", start);
        }
        // With more than one label the last must start with a letter, so "a.1b" is refused. A
        // single label may start with a digit, as in "1host".
        if (last > start && !isAlpha(in_[last])) {
            fail("Illegal character in hostname", last);
        }
        uri_.host = std::string(in_.substr(start, p - start));
        return p;
    }

    // RFC 2373 text form, with an IPv4 tail allowed.
    void parseIpv6(std::size_t start, std::size_t end) {
        const std::string_view text = in_.substr(start, end - start);
        int groups = 0;
        bool compressed = false;
        std::size_t p = 0;
        if (text.substr(0, 2) == "::") {
            compressed = true;
            p = 2;
        } else if (!text.empty() && text[0] == ':') {
            fail("Malformed IPv6 address", start);
        }
        while (p < text.size()) {
            std::size_t q = p;
            while (q < text.size() && isHex(text[q])) {
                ++q;
            }
            if (q < text.size() && text[q] == '.') {
                // An IPv4 tail counts as two groups and ends the address.
                UriReference saved = uri_;
                const std::size_t v4end = parseIpv4InIpv6(start + p, end);
                uri_ = saved;
                if (v4end != end) {
                    fail("Malformed IPv6 address", start + p);
                }
                groups += 2;
                p = text.size();
                break;
            }
            if (q == p || q - p > 4) {
                fail("Malformed IPv6 address", start + p);
            }
            ++groups;
            p = q;
            if (p == text.size()) {
                break;
            }
            if (text[p] != ':') {
                fail("Malformed IPv6 address", start + p);
            }
            if (p + 1 < text.size() && text[p + 1] == ':') {
                if (compressed) {
                    fail("Malformed IPv6 address", start + p);
                }
                compressed = true;
                p += 2;
            } else {
                // A single colon must be followed by another group, so "1:" fails here, while
                // "1::" takes the other branch and may end there.
                ++p;
                if (p == text.size()) {
                    fail("Malformed IPv6 address", start + p);
                }
            }
        }
        // Without "::" there must be exactly eight groups. With it at most seven may be written,
        // since it stands for at least one; "::" alone has none and is accepted.
        if (groups > 8 || (!compressed && groups != 8) || (compressed && groups > 7)) {
            fail("Malformed IPv6 address", start);
        }
    }

    // Differs from parseIpv4 in storing no host and in leaving it to the caller to check that the
    // tail reaches the end of the address. Returns `start` when four bytes cannot be read.
    std::size_t parseIpv4InIpv6(std::size_t start, std::size_t end) {
        std::size_t p = start;
        for (int part = 0; part < 4; ++part) {
            if (part > 0) {
                if (p >= end || in_[p] != '.') {
                    return start;
                }
                ++p;
            }
            const std::size_t q = scanByte(p, end);
            if (q <= p) {
                return start;
            }
            p = q;
        }
        return p;
    }

    std::string_view in_;
    std::size_t n_;
    // Filled in while parsing and returned by value at the end; when a step throws, the caller
    // gets none of it.
    UriReference uri_;
};

}  // namespace

UriReference UriReference::parse(std::string_view text) {
    return Parser(text).parse();
}

}  // namespace keldrow::util
