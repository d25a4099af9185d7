// Reads answers through the program's interactive input and reports them, so the
// end-to-end suite can drive prompts through pipes and a pseudo-terminal:
//   keldrow_input_probe line N   read N lines, print each as "line=<text>"
//   keldrow_input_probe secret   read a secret, print its length and digest
//   keldrow_input_probe confirm  read a secret twice
// A refusal prints "failure=<message>" and ends with status 3.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "util/Text.h"

namespace {

std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return keldrow::util::toHex(std::string(reinterpret_cast<const char*>(digest), size));
}

void report(const keldrow::util::SecretString& secret) {
    std::printf("length=%zu sha256=%s\n", secret.size(), sha256(secret.reveal()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using keldrow::cli::console::InteractiveInput;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "line") {
            const int count = argc > 2 ? std::stoi(argv[2]) : 1;
            for (int i = 0; i < count; ++i) {
                const std::string line = keldrow::cli::console::InteractiveInput::readLine("Answer: ");
                std::printf("line=%s\n", line.c_str());
            }
        } else if (mode == "secret") {
            report(keldrow::cli::console::InteractiveInput::readSecret("Secret: "));
        } else if (mode == "confirm") {
            report(
                keldrow::cli::console::InteractiveInput::readSecretWithConfirmation("Secret: ", "Again: "));
        } else {
            std::fputs("usage: keldrow_input_probe line N | secret | confirm\n", stderr);
            return 2;
        }
    } catch (const keldrow::cli::failure::CliUserMessageException& e) {
        std::printf("failure=%s\n", e.userMessage().c_str());
        return 3;
    }
    std::fflush(stdout);
    return 0;
}
