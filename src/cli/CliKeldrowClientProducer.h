#pragma once

#include <chrono>

namespace keldrow::cli {

class CliServices;

// Where the server client and the TLS services are built and wired, each a
// single instance made when a command first asks for it.
class CliKeldrowClientProducer {
  public:
    // Every TCP connect of the server client.
    static constexpr std::chrono::seconds connectTimeout{4};
    // The handshake-only connections: certificate discovery and server validation.
    static constexpr std::chrono::seconds handshakeTimeout{5};

    // Binds the products to `services`: the server client (over its own
    // transport and trust-context factory), and the trust-context factory for
    // the tls commands.
    static void bind(CliServices& services);
};

}  // namespace keldrow::cli
