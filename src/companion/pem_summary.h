// What the companion shows of PEM bytes: an upload's summary in the store's view, and the
// HTTPS certificate's in the dashboard's overview.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace tarnwick {

// A short description of PEM bytes: for a certificate its subject, DNS names and not-after
// time; for a private key its type. Null when the bytes hold neither. Never prompts for a
// passphrase.
json::Value pemSummary(std::string_view bytes);

// The SHA-256 fingerprint of the DER form of the first certificate in `pem`, as colon-separated
// upper-case hex; empty when it holds none.
std::string certificateFingerprint(const std::string& pem);

}  // namespace tarnwick
