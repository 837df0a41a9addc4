// SPDX-License-Identifier: LGPL-2.1-or-later
// The self-test: builds an image of a folder through the public interface,
// the way a host does.
#pragma once

#include <string>

#include "orlevant/orlevant.h"

namespace orlevant {

// The self-test's fixed values.
inline constexpr const char* kSelfTestRoot = "G:\\TEMP_BD\\CLICK_NA";
inline constexpr const char* kSelfTestImage = "g:\\temp_bd\\bd.iso";
inline constexpr const char* kSelfTestLabel = "bd iso";

// Masters the folder rootPath into imagePath: the five Blu-ray directories
// (BDMV\AUXDATA, BDMV\BDJO, BDMV\JAR, BDMV\META, CERTIFICATE) registered
// first, then every file below the folder. Stored names are rootPath + "\" +
// the components; the host's own files are reached through mapHostPath. A host
// file that cannot be read is logged at level 8 and left out. Gives the
// result of CloseAll.
int runSelfTest(const std::string& rootPath, const std::string& imagePath, const std::string& label);

// Stores every file below folder (a stored-name path) into image, recursively,
// in byte order of the names.
void storeFolder(const std::string& folder, CIsoFile& image);

}  // namespace orlevant
