/*
 * Runs the given work and sorts its exceptions into two kinds: four refusal types get a short
 * report here, and other std::exception types go to the failure sink. Handlers are tried in order,
 * so the refusal types must stay above the general one.
 */
#include "cli/command/tls/TlsEnrollmentGuard.h"

#include "cli/console/CliUx.h"
#include "cli/failure/CliConfigurationException.h"
#include "client/tls/discovery/TlsDiscoveryException.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "util/Log.h"

namespace keldrow::cli::command::tls {

void TlsEnrollmentGuard::run(const std::function<void()>& work) const {
    const auto log = util::logger(logCategory);
    // A refusal is the TLS commands' own failure report: nothing was trusted,
    // so the run failed as one through the failure sink does.
    const auto refuse = [&](const std::exception& refusal) {
        log->warn("{}: reason={}", deniedLine, refusal.what());
        console::CliUx::error(refusal.what());
        console::CliUx::next(refusalNextStep);
        // The refusal goes no further than its handler and run() returns normally, so this mark is
        // what records the failure.
        console::CliUx::markRunFailed();
    };
    try {
        work();
    } catch (const client::tls::origin::TlsOriginException& refusal) {
        refuse(refusal);
    } catch (const client::tls::profile::TlsTrustProfileException& refusal) {
        refuse(refusal);
    } catch (const client::tls::discovery::TlsDiscoveryException& refusal) {
        refuse(refusal);
    } catch (const failure::CliConfigurationException& refusal) {
        refuse(refusal);
    } catch (const std::exception&) {
        console::CliUx::failGracefully(failureAction, std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::tls
