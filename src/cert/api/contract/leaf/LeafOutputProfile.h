#pragma once

#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

// Which files a leaf artifact holds: the PEM files and the PKCS#12 keystore, only
// the keystore, or only the PEM files. Requests carry the constant name as text.
enum class LeafOutputProfile { BOTH, PKCS12_ONLY, PEM_ONLY };
KELDROW_ENUM(LeafOutputProfile, BOTH, PKCS12_ONLY, PEM_ONLY)

}  // namespace keldrow::cert::api::contract::leaf
