#include "cli/model/StoredTokenSession.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/Errors.h"

namespace keldrow::cli::model {
namespace {

StoredTokenSession session(std::int64_t expiresIn, std::int64_t refreshExpiresIn, std::int64_t issuedAt) {
    return StoredTokenSession(util::SecretString("access"), util::SecretString("refresh"), "Bearer",
                              expiresIn, refreshExpiresIn, false, issuedAt);
}

TEST(StoredTokenSessionTest, ExpiresThirtySecondsEarlyFromThatSecondOn) {
    const auto s = session(60, 3600, 100);
    EXPECT_FALSE(s.isAccessTokenExpired(129));
    EXPECT_TRUE(s.isAccessTokenExpired(130));
    EXPECT_TRUE(s.isAccessTokenExpired(10'000));
    // A lifetime of exactly the margin is expired at its issue time.
    EXPECT_TRUE(session(30, 30, 500).isAccessTokenExpired(500));
    EXPECT_TRUE(session(30, 30, 500).isRefreshTokenExpired(500));
    EXPECT_FALSE(session(31, 31, 500).isRefreshTokenExpired(500));
}

TEST(StoredTokenSessionTest, LifetimeBelowOneIsAlwaysExpired) {
    for (const std::int64_t lifetime :
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        const auto s = session(lifetime, lifetime, 1'000);
        EXPECT_TRUE(s.isAccessTokenExpired(0)) << lifetime;  // even before its issue time
        EXPECT_TRUE(s.isRefreshTokenExpired(0)) << lifetime;
    }
}

TEST(StoredTokenSessionTest, AccessAndRefreshExpireIndependently) {
    const auto s = session(60, 7200, 1'000);
    EXPECT_TRUE(s.isAccessTokenExpired(1'100));
    EXPECT_FALSE(s.isRefreshTokenExpired(1'100));
    EXPECT_TRUE(s.isRefreshTokenExpired(1'000 + 7200 - 30));
}

TEST(StoredTokenSessionTest, ExtremeStoredValuesDoNotWrapAround) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Issue time plus lifetime beyond 64 bits lies in the far future, not the past.
    EXPECT_FALSE(session(max, max, max).isAccessTokenExpired(max - 1));
    EXPECT_FALSE(session(max, max, 1'800'000'000).isRefreshTokenExpired(1'800'000'000));
    // An issue time at the far past is expired, however long the lifetime.
    EXPECT_TRUE(session(1, 1, min).isAccessTokenExpired(min + 1));
}

TEST(StoredTokenSessionTest, CopiesTheServerAnswerAndBack) {
    client::AuthTokenResponse response;
    response.accessToken = util::SecretString("a.b.c");
    response.tokenType = "Bearer";
    response.expiresIn = 900;
    response.refreshToken = util::SecretString("r-1");
    response.refreshExpiresIn = -5;  // kept as given
    response.passwordChangeRequired = true;
    const auto s = StoredTokenSession::from(response, 42);
    EXPECT_EQ(s.accessToken()->reveal(), "a.b.c");
    EXPECT_EQ(s.refreshToken()->reveal(), "r-1");
    EXPECT_EQ(s.tokenType(), "Bearer");
    EXPECT_EQ(s.expiresIn(), 900);
    EXPECT_EQ(s.refreshExpiresIn(), -5);
    EXPECT_TRUE(s.passwordChangeRequired());
    EXPECT_EQ(s.issuedAtEpochSeconds(), 42);
    EXPECT_EQ(s.toAuthTokenResponse(), response);
    EXPECT_THROW(StoredTokenSession::from(std::nullopt, 42), util::StateError);
}

}  // namespace
}  // namespace keldrow::cli::model
