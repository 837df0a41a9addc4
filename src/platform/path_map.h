// SPDX-License-Identifier: LGPL-2.1-or-later
// How the self-test's fixed drive paths reach the host's files.
#pragma once

#include <string>
#include <string_view>

namespace orlevant::platform {

// A drive path "X:\a\b" names /mnt/x/a/b (the convention of Linux systems
// that mount drives there); any other path is taken as a Linux path. In both,
// backslashes become slashes, and each component that exists on disk is
// matched without regard to ASCII case (the first match in byte order of the
// folder's names); components that do not exist are kept as written.
std::string mapHostPath(std::string_view path);

}  // namespace orlevant::platform
