// session.json of the token session store: every session, and the lookup of one
// origin and scope.

#include "FuzzSupport.h"
#include "cli/session/TokenSessionStore.h"
#include "support/FakeClock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::session::TokenSessionStore;
    static const keldrow::testing::FakeClock clock;
    const auto path = keldrow::fuzz::scratch() / "session" / "session.json";
    keldrow::fuzz::writeFile(path, keldrow::fuzz::text(data, size));
    const TokenSessionStore store(path, clock);
    keldrow::fuzz::refusing([&] { store.loadAll(); });
    keldrow::fuzz::refusing([&] { store.load("https://pki.example", std::nullopt); });
    keldrow::fuzz::refusing(
        [&] { store.load("https://pki.example", TokenSessionStore::Scope("team", "prod")); });
    return 0;
}
