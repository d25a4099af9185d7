#include "cli/CliServiceBindings.h"

#include "cli/CliKeldrowClientProducer.h"
#include "cli/CliServices.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaPassphraseGenerator.h"
#include "cli/service/leaf/CertificateAuditCommandService.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "cli/session/AccessTokenValidator.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/RandomSource.h"

namespace keldrow::cli {

void bindApplicationServices(CliServices& services) {
    services.bind<config::CliConnectionStore>([](CliServices& s) {
        return std::make_unique<config::CliConnectionStore>(config::CliConnectionStore::forConfiguredPath(
            s.configuration().text(config::keys::preferencesPath).value_or("")));
    });
    services.bind<config::CliCommandContext>([](CliServices& s) {
        return std::make_unique<config::CliCommandContext>(s.configuration().text(config::keys::backendUrl),
                                                           s.get<config::CliConnectionStore>());
    });
    services.bind<session::TokenSessionStore>([](CliServices& s) {
        const std::string path = s.configuration()
                                     .text(config::keys::sessionPath)
                                     .value_or(s.configuration().text(config::keys::userHome).value_or("") +
                                               "/.keldrow-cli/session.json");
        return std::make_unique<session::TokenSessionStore>(path, util::Clock::system());
    });
    services.bind<session::AccessTokenValidator>([](CliServices& s) {
        const auto& configuration = s.configuration();
        const std::string keyDirectory =
            configuration.text(config::keys::jwtPublicKeyDirectory)
                .value_or(configuration.text(config::keys::userHome).value_or("") + "/.keldrow-cli/keys");
        return std::make_unique<session::JwtAccessTokenValidator>(
            keyDirectory, configuration.flag(config::keys::jwtDiagnosticsEnabled, false),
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
    CliKeldrowClientProducer::bind(services);
}

}  // namespace keldrow::cli
