/*
 * Registers factories with CliServices; none of them runs here. A later get<T>() runs the factory
 * of T, whose own get calls make the services it depends on first, so dependencies precede their
 * users in the creation order and outlive them when stop works backwards. As a factory looks up
 * its dependencies only when it runs, the bindings can stand in any order and refer to types bound
 * in another helper. bindApplicationServices calls the other binding functions and has to run
 * before the first get of a type bound here.
 */
#include "cli/CliServiceBindings.h"

#include "cli/CliKeldrowClientProducer.h"
#include "cli/CliServices.h"
#include "cli/auth/CliSecretPrompt.h"
#include "cli/auth/DeviceAuthorizationPolling.h"
#include "cli/auth/InitialPasswordChangeWorkflow.h"
#include "cli/auth/JwtValidationConfirmation.h"
#include "cli/auth/SignInEnrolment.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/console/InteractiveInput.h"
#include "cli/service/AuthLifecycleCommandService.h"
#include "cli/service/ca/ApplicationCaCommandService.h"
#include "cli/service/ca/ApplicationRootAuthorityService.h"
#include "cli/service/ca/ApplicationRootCommandService.h"
#include "cli/service/ca/ApplicationRootSetupCommandService.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaClearConfirmationTokenStore.h"
#include "cli/service/ca/FileSystemLocalCaStorage.h"
#include "cli/service/ca/IntermediateActivationService.h"
#include "cli/service/ca/IntermediateCertificateSigner.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "cli/service/ca/IntermediateSigningService.h"
#include "cli/service/ca/LocalCaService.h"
#include "cli/service/ca/PassphraseVerifier.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaPassphraseGenerator.h"
#include "cli/service/leaf/CertificateAuditCommandService.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "cli/service/trust/TrustInstallationService.h"
#include "cli/session/AccessTokenValidator.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "client/KeldrowClient.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/RandomSource.h"

namespace keldrow::cli {

namespace {

// The verifier key directory, with the fallback of a configuration that lacks
// the key altogether.
std::string jwtKeyDirectory(const CliServices& services) {
    // The token validator and the sign-in enrolment both take their key directory from this
    // function, so the two are given the same path. Keep the default here rather than in either
    // factory.
    const auto& configuration = services.configuration();
    // A configured directory is used as it stands. Otherwise a home of /home/user gives
    // /home/user/.keldrow-cli/keys, and with no home setting the path becomes /.keldrow-cli/keys,
    // at the root of the file system.
    return configuration.text(config::keys::jwtPublicKeyDirectory)
        .value_or(configuration.text(config::keys::userHome).value_or("") + "/.keldrow-cli/keys");
}

void bindSignInServices(CliServices& services) {
    // Callers ask for the base type and get the interactive implementation, which is built from
    // the services if it has such a constructor and with no arguments otherwise.
    services.bind<auth::JwtValidationConfirmation, auth::InteractiveJwtValidationConfirmation>();
    services.bind<auth::DeviceAuthorizationPolling>([](CliServices& s) {
        return std::make_unique<auth::DeviceAuthorizationPolling>(s.get<client::KeldrowClient>(),
                                                                  util::Clock::system());
    });
    services.bind<auth::InitialPasswordChangeWorkflow>([](CliServices& s) {
        return std::make_unique<auth::InitialPasswordChangeWorkflow>(
            s.get<client::KeldrowClient>(), s.get<session::TokenSessionStore>(),
            s.get<session::AccessTokenValidator>(), s.get<auth::CliSecretPrompt>());
    });
    services.bind<service::AuthLifecycleCommandService>([](CliServices& s) {
        return std::make_unique<service::AuthLifecycleCommandService>(s.get<session::CommandSessionService>(),
                                                                      s.get<client::KeldrowClient>(),
                                                                      s.get<session::TokenSessionStore>());
    });
    services.bind<auth::SignInEnrolment>([](CliServices& s) {
        return std::make_unique<auth::SignInEnrolment>(
            s.get<client::KeldrowClient>(), s.get<session::TokenSessionStore>(),
            s.get<auth::JwtValidationConfirmation>(), s.get<session::CliJwtVerifierPublicKeyStore>(),
            jwtKeyDirectory(s));
    });
}

// The services of the server-managed Root and Intermediates.
void bindServerCaServices(CliServices& services) {
    services.bind<service::ca::IntermediateCommandService>([](CliServices& s) {
        return std::make_unique<service::ca::IntermediateCommandService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
    services.bind<service::ca::ApplicationRootCommandService>([](CliServices& s) {
        return std::make_unique<service::ca::ApplicationRootCommandService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
    services.bind<service::ca::ApplicationRootAuthorityService>([](CliServices& s) {
        return std::make_unique<service::ca::ApplicationRootAuthorityService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
    services.bind<service::ca::IntermediateCertificateSigner>([](CliServices& s) {
        // The identity is handed over as an optional with no fallback, so an unset value reaches
        // the signer as absent and not as an empty string. CaCertificateGenerator is given the
        // same key in the same way.
        return std::make_unique<service::ca::IntermediateCertificateSigner>(
            s.configuration().text(config::keys::certificateIdentityUuid), util::Clock::system());
    });
    // Getting this service also makes the decoder, the authority service and the signer if they do
    // not exist yet. C++ leaves the evaluation order of the arguments open, so these may be made
    // in any order among themselves; only their place before this service is certain.
    services.bind<service::ca::IntermediateSigningService>([](CliServices& s) {
        return std::make_unique<service::ca::IntermediateSigningService>(
            s.get<service::ca::RootCaBackupDecoder>(), s.get<service::ca::ApplicationRootAuthorityService>(),
            s.get<service::ca::IntermediateCertificateSigner>(), util::FileOperations::posix(),
            util::Clock::system());
    });
    services.bind<service::ca::ApplicationRootSetupCommandService>([](CliServices& s) {
        return std::make_unique<service::ca::ApplicationRootSetupCommandService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
    services.bind<service::ca::IntermediateActivationService>([](CliServices& s) {
        return std::make_unique<service::ca::IntermediateActivationService>(
            s.get<service::ca::IntermediateCommandService>(),
            s.get<service::ca::ApplicationRootAuthorityService>(), util::FileOperations::posix());
    });
    services.bind<service::ca::ApplicationCaCommandService>([](CliServices& s) {
        return std::make_unique<service::ca::ApplicationCaCommandService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
}

}  // namespace

// Without a factory, get throws a StateError for a type it cannot make plainly; any other type it
// makes plainly and keeps, and a later bind does not replace that instance. Binding a type again
// before its first get does replace the factory, so a fake can be bound after this call.
void bindApplicationServices(CliServices& services) {
    services.bind<config::CliConnectionStore>([](CliServices& s) {
        return std::make_unique<config::CliConnectionStore>(config::CliConnectionStore::forConfiguredPath(
            s.configuration().text(config::keys::preferencesPath).value_or("")));
    });
    services.bind<config::CliCommandContext>([](CliServices& s) {
        // An unset backend URL stays an absent optional, whereas the path of the connection store
        // above turns an unset value into an empty string. The two receivers thus see missing
        // configuration differently.
        return std::make_unique<config::CliCommandContext>(s.configuration().text(config::keys::backendUrl),
                                                           s.get<config::CliConnectionStore>());
    });
    services.bind<session::TokenSessionStore>([](CliServices& s) {
        // A configured path wins. Otherwise a home of /home/user gives
        // /home/user/.keldrow-cli/session.json, beside the default key directory, and a missing
        // home counts as empty.
        const std::string path = s.configuration()
                                     .text(config::keys::sessionPath)
                                     .value_or(s.configuration().text(config::keys::userHome).value_or("") +
                                               "/.keldrow-cli/session.json");
        return std::make_unique<session::TokenSessionStore>(path, util::Clock::system());
    });
    // The lambda returns a pointer to the JWT implementation, which bind's function type converts
    // to a pointer to AccessTokenValidator. The instance is stored under that base type alone, so
    // dependents have to ask for AccessTokenValidator to share it. Diagnostics stay off unless the
    // flag is configured.
    services.bind<session::AccessTokenValidator>([](CliServices& s) {
        return std::make_unique<session::JwtAccessTokenValidator>(
            jwtKeyDirectory(s), s.configuration().flag(config::keys::jwtDiagnosticsEnabled, false),
            util::Clock::system());
    });
    services.bind<session::CommandSessionService>([](CliServices& s) {
        return std::make_unique<session::CommandSessionService>(
            s.get<session::TokenSessionStore>(), s.get<client::KeldrowClient>(),
            s.get<session::AccessTokenValidator>(), util::Clock::system());
    });
    services.bind<service::leaf::LeafCommandService>([](CliServices& s) {
        return std::make_unique<service::leaf::LeafCommandService>(s.get<session::CommandSessionService>(),
                                                                   s.get<client::KeldrowClient>());
    });
    services.bind<service::leaf::CertificateAuditCommandService>([](CliServices& s) {
        return std::make_unique<service::leaf::CertificateAuditCommandService>(
            s.get<session::CommandSessionService>(), s.get<client::KeldrowClient>());
    });
    services.bind<service::ca::RootCaBackupEncoder>([](CliServices&) {
        return std::make_unique<service::ca::RootCaBackupEncoder>(util::Clock::system());
    });
    services.bind<service::ca::RootCaBackupDecoder>([](CliServices&) {
        return std::make_unique<service::ca::RootCaBackupDecoder>(util::FileOperations::posix());
    });
    services.bind<service::ca::RootCaPassphraseGenerator>([](CliServices&) {
        return std::make_unique<service::ca::RootCaPassphraseGenerator>(util::RandomSource::system());
    });
    // The place of this call matters only if a type is bound twice, since the later factory wins.
    // Factories registered above it can still ask for what it binds.
    CliKeldrowClientProducer::bind(services);
    services.bind<service::trust::TrustInstallationService>([](CliServices&) {
        return std::make_unique<service::trust::TrustInstallationService>(
            [](std::string_view prompt) { return console::InteractiveInput::readSecret(prompt); });
    });
    bindSignInServices(services);
    bindServerCaServices(services);
    bindLocalCaServices(services);
}

void bindLocalCaServices(CliServices& services) {
    // Unlike the session file, the CA home has no default under the user's home directory: an
    // unset value becomes an empty string.
    services.bind<service::ca::FileSystemLocalCaStorage>([](CliServices& s) {
        return std::make_unique<service::ca::FileSystemLocalCaStorage>(
            s.configuration().text(config::keys::caHome).value_or(""));
    });
    services.bind<service::ca::CaCertificateGenerator>([](CliServices& s) {
        return std::make_unique<service::ca::CaCertificateGenerator>(
            s.configuration().text(config::keys::certificateIdentityUuid));
    });
    services.bind<service::ca::LocalCaService>([](CliServices& s) {
        // The list holds references, not copies, so the storage has to outlive this service. It
        // does, because this factory gets the storage before the service exists and stop destroys
        // in reverse order of creation. A further storage would be one more element, obtained from
        // the services in the same way.
        return std::make_unique<service::ca::LocalCaService>(
            std::vector<std::reference_wrapper<const service::ca::LocalCaStorage>>{
                s.get<service::ca::FileSystemLocalCaStorage>()},
            s.get<service::ca::CaCertificateGenerator>(), s.get<service::ca::PassphraseVerifier>(),
            util::Clock::system());
    });
    // The tokens depend on no other bound service, so the CliServices parameter stays unnamed.
    services.bind<service::ca::CaClearConfirmationTokenStore>([](CliServices&) {
        return std::make_unique<service::ca::CaClearConfirmationTokenStore>(util::Clock::system(),
                                                                            util::RandomSource::system());
    });
}

}  // namespace keldrow::cli
