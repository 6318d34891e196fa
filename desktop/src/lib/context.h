#pragma once
// The application context, fixed at build time: configuration, the window "main", the page
// assets, the window icon, package information and the permission set.
#include "bundle.h"
#include "platform/shell.h"

namespace lib {

// Throws when the context cannot be built (no entry page, a damaged icon).
platform::Context generated_context(const assets::Bundle& page);

}  // namespace lib
