#pragma once

namespace keldrow::cli {

class CliServices;

// Binds the services that are not made plainly from the services themselves:
// the connection store over its configured path, and the products of
// CliKeldrowClientProducer. Nothing is made here.
void bindApplicationServices(CliServices& services);

}  // namespace keldrow::cli
