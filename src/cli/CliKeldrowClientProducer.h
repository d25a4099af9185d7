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
    // transport and trust-context factory), and for the tls commands the
    // trust-context factory, the server validator, the certificate discovery
    // and the trust-on-first-use enrolment over the connection store.
    static void bind(CliServices& services);
};

}  // namespace keldrow::cli
