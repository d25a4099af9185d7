#include "cert/api/contract/root/RootRetireRequest.h"

namespace keldrow::cert::api::contract::root {

void RootRetireRequest::validate() {
    if (!scope) {
        scope = scope::PkiScope::defaults();
    }
}

void RootRevokeRequest::validate() {
    if (!scope) {
        scope = scope::PkiScope::defaults();
    }
}

}  // namespace keldrow::cert::api::contract::root
