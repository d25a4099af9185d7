// A test driver of the Root CA backup, which no command writes or reads yet. It
// prints one JSON object: what came back, or the failure with its causes.
//
//   keldrow_backup_probe encrypt SETUP_JSON TEAM ENVIRONMENT ORIGIN PASSPHRASE_FILE OUT [--now EPOCH_SECONDS]
//       seals the setup answer in SETUP_JSON (the fields the backup takes) and
//       writes the armoured message to OUT; prints {"written": bytes}.
//   keldrow_backup_probe decrypt BACKUP PASSPHRASE_FILE
//       prints {"payload": {...}} with the payload as the backup stores it.
//   keldrow_backup_probe passphrase
//       prints {"passphrase": "..."}.
//
// With --repeat N (last) encrypt and decrypt run N times in the process and
// print {"firstMs", "medianMs"}: the first run with the library's loading, the
// median of the others without it.
//
// Passphrases are read from a file (its first line) so that they stay out of
// the process list.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaPassphraseGenerator.h"
#include "util/Record.h"

using namespace keldrow;

namespace {

namespace ca = cli::service::ca;
using cert::api::contract::root::RootCaSetupResponse;
using cert::api::contract::scope::PkiScope;

class FixedClock final : public util::Clock {
  public:
    explicit FixedClock(util::Instant now) : now_(now) {}
    util::Instant now() const override { return now_; }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(std::chrono::nanoseconds) const override {}

  private:
    util::Instant now_;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

util::SecretString passphraseFrom(const std::string& path) {
    std::string text = readAll(path);
    const auto end = text.find_first_of("\r\n");
    util::SecretString passphrase(text.substr(0, end));
    util::wipe(text);
    return passphrase;
}

std::optional<std::string> textAt(const util::Json& json, const char* name) {
    const auto found = json.find(name);
    return found == json.end() || found->is_null() ? std::nullopt : std::optional(found->get<std::string>());
}

RootCaSetupResponse setupFrom(const std::string& path) {
    const util::Json json = util::parseJson(readAll(path));
    RootCaSetupResponse response;
    if (json.contains("scope")) {
        response.scope = util::readJson<PkiScope>(json["scope"]);
    }
    response.rootCertificatePem = textAt(json, "rootCertificatePem");
    response.intermediateCertificatePem = textAt(json, "intermediateCertificatePem");
    if (const auto key = textAt(json, "rootPrivateKeyPem")) {
        response.rootPrivateKeyPem = util::SecretString(*key);
    }
    response.rootFingerprintSha256 = textAt(json, "rootFingerprintSha256");
    response.intermediateFingerprintSha256 = textAt(json, "intermediateFingerprintSha256");
    if (const auto at = textAt(json, "rootNotAfter")) {
        response.rootNotAfter = util::Instant::parse(*at);
    }
    if (const auto at = textAt(json, "intermediateNotAfter")) {
        response.intermediateNotAfter = util::Instant::parse(*at);
    }
    return response;
}

util::Json describeFailure(const std::exception& e) {
    util::Json out = util::Json::object();
    out["failure"] = util::typeName(e);
    out["message"] = e.what();
    out["chain"] = util::describeChain(e);
    if (const auto* user = dynamic_cast<const cli::failure::CliUserFacingFailure*>(&e)) {
        out["nextAction"] = user->nextAction() ? util::Json(*user->nextAction()) : util::Json();
    }
    return out;
}

template <class Action>
util::Json timed(int repeat, Action action) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        const auto started = std::chrono::steady_clock::now();
        action();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    util::Json out = util::Json::object();
    out["firstMs"] = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    out["medianMs"] = rest.empty() ? times.front() : rest[rest.size() / 2];
    return out;
}

int run(int argc, char** argv) {
    int repeat = 0;
    if (argc > 3 && std::string(argv[argc - 2]) == "--repeat") {
        repeat = std::stoi(argv[argc - 1]);
        argc -= 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    util::Json out = util::Json::object();
    if (mode == "encrypt" && (argc == 8 || argc == 10)) {
        util::Instant now = util::Instant::now();
        if (argc == 10 && std::string(argv[8]) == "--now") {
            now = util::Instant::ofEpochSecond(std::stoll(argv[9]));
        }
        const FixedClock clock(now);
        const ca::RootCaBackupEncoder encoder(clock);
        const auto setup = setupFrom(argv[2]);
        const PkiScope scope(argv[3], argv[4]);
        const auto passphrase = passphraseFrom(argv[6]);
        if (repeat > 0) {
            out = timed(repeat, [&] { encoder.encrypt(setup, scope, argv[5], passphrase); });
        } else {
            const std::string armored = encoder.encrypt(setup, scope, argv[5], passphrase);
            std::ofstream(argv[7], std::ios::binary) << armored;
            out["written"] = armored.size();
        }
    } else if (mode == "decrypt" && argc == 4) {
        const ca::RootCaBackupDecoder decoder(util::FileOperations::posix());
        const auto passphrase = passphraseFrom(argv[3]);
        if (repeat > 0) {
            out = timed(repeat, [&] { decoder.decrypt(argv[2], passphrase); });
        } else {
            out["payload"] = util::parseJson(decoder.decrypt(argv[2], passphrase).toJson());
        }
    } else if (mode == "passphrase" && argc == 2) {
        out["passphrase"] = ca::RootCaPassphraseGenerator(util::RandomSource::system()).generate().reveal();
    } else {
        std::cerr << "usage: keldrow_backup_probe encrypt|decrypt|passphrase ...\n";
        return 2;
    }
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cout << describeFailure(e).dump() << "\n";
        return 1;
    }
}
