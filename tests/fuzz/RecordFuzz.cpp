// Server answers through the record kit: the first byte picks the record, the
// rest is the JSON body. A record that reads must write JSON that reads back to
// an equal record, and give its text form.

#include <cstdlib>
#include <tuple>

#include "FuzzSupport.h"
#include "auth/api/UserAccountResponse.h"
#include "cert/api/audit/CertificateAuditHistoryResponse.h"
#include "cert/api/contract/intermediate/IntermediateCurrentResponse.h"
#include "cert/api/contract/intermediate/IntermediateHistoryResponse.h"
#include "cert/api/contract/intermediate/IntermediatePendingRequestsResponse.h"
#include "cert/api/contract/intermediate/IntermediateProvisioningResponse.h"
#include "cert/api/contract/intermediate/IntermediateSignedImportResponse.h"
#include "cert/api/contract/inventory/CaCertificateInventoryResponse.h"
#include "cert/api/contract/leaf/LeafListResponse.h"
#include "cert/api/contract/root/RootCaSetupResponse.h"
#include "cert/api/contract/root/RootCertificateResponse.h"
#include "client/ApplicationCaStatusResponse.h"
#include "client/AuthTokenResponse.h"
#include "client/DeviceAuthorizationStartResponse.h"
#include "client/JwtVerifierPublicKeyResponse.h"
#include "client/PingResponse.h"
#include "util/Record.h"

namespace {

using namespace keldrow;

// Takes one fuzz input through a round trip of one record type. The entry point reduces the first
// byte to an index into Families, dispatch turns that run-time index into a compile-time type, and
// decode reads the body as that type, writes it out and reads it again. The order of Families
// decides which first byte reaches which record, so a type inserted in the middle gives saved
// inputs another meaning.
template <class T>
void decode(std::string_view body) {
    fuzz::refusing([&] {
        const T record = util::readJsonText<T>(body);
        (void)util::toText(record);
        // Compares records and not JSON texts, because the body may differ from the written form
        // in spacing and still hold the same record.
        if (!(util::readJson<T>(util::writeJson(record)) == record)) {
            std::abort();
        }
    });
}

using Families = std::tuple<
    auth::api::UserAccountResponse, auth::api::CurrentUserResponse, auth::api::OneTimeCredentialIssueResponse,
    auth::api::CredentialStateViewResponse, cert::api::audit::CertificateAuditHistoryResponse,
    cert::api::contract::root::RootCertificateResponse, cert::api::contract::root::RootCaSetupResponse,
    cert::api::contract::intermediate::IntermediateProvisioningResponse,
    cert::api::contract::intermediate::IntermediateCurrentResponse,
    cert::api::contract::intermediate::IntermediatePendingRequestsResponse,
    cert::api::contract::intermediate::IntermediateSignedImportResponse,
    cert::api::contract::intermediate::IntermediateHistoryResponse,
    cert::api::contract::leaf::LeafListResponse,
    cert::api::contract::inventory::CaCertificateInventoryResponse, client::PingResponse,
    client::ApplicationCaStatusResponse, client::AuthTokenResponse, client::JwtVerifierPublicKeyResponse,
    client::DeviceAuthorizationStartResponse, client::OAuthErrorResponse>;

// The fold compares the choice with each index in turn; the indices differ, so at most one decode
// runs, and a choice past the last index would run none. Both arms of the conditional must have
// type void.
template <std::size_t... I>
void dispatch(std::size_t choice, std::string_view body, std::index_sequence<I...>) {
    ((choice == I ? decode<std::tuple_element_t<I, Families>>(body) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The choice needs a first byte, and size - 1 below would wrap around for an empty input.
    if (size == 0) {
        return 0;
    }
    constexpr std::size_t families = std::tuple_size_v<Families>;
    // With the 20 types listed, a first byte of 45 gives 45 % 20 = 5, which is
    // RootCertificateResponse, counting from 0.
    dispatch(data[0] % families, fuzz::text(data + 1, size - 1), std::make_index_sequence<families>{});
    return 0;
}
