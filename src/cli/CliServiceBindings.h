#pragma once

namespace keldrow::cli {

class CliServices;

// Binds the services that are not made plainly from the services themselves:
// the connection store over its configured path, and the products of
// CliKeldrowClientProducer. Nothing is made here.
void bindApplicationServices(CliServices& services);

// The local CA custody: the file-system store over the configured CA home, the
// root generator with the configured identity, the local CA service and the
// removal confirmation tokens.
void bindLocalCaServices(CliServices& services);

}  // namespace keldrow::cli
