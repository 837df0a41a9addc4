// What the tool asks of liborlevant beyond storing files: its naming rules,
// the plan of an image, and the routing of its log messages.
#pragma once

#include <orlevant/orlevant.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_walk.h"

namespace orlevant::tool {

// The library's own rule for one name component and its sibling key
// (ISO_CheckComponent, ISO_DiscNameKey).
class LibraryNameRules final : public NameRules {
 public:
  std::string refusal(const std::string& component, bool isDirectory) const override;
  std::string siblingKey(const std::string& component, bool isDirectory) const override;
};

// The limits of one image, as the library states them.
WalkLimits libraryLimits();

// The stored name of a walked item: rootPath, a backslash and its path inside
// the volume; a folder's marker ends in "\.".
std::string storedName(const std::string& rootPath, const WalkItem& item);

// The library's plan of the image that storing these items would make
// (ISO_PlanImage); nullopt with error when the library refuses (its reason
// has gone to the log).
std::optional<ISO_PLAN> planImage(const std::string& rootPath, const std::vector<WalkItem>& items,
                                  std::string& error);

// Routes the library's log messages: errors (level 8) always, to stderr as
// "orlevant: error: ...", and kept as the last error; everything else only
// when verbose, to stdout.
// beforeOutput runs before a message is printed (the progress line clears
// itself there). Installs the callback and sets the library's direct output
// (ISO_SetStandardOutput) to verbose.
void routeLibraryLog(bool verbose, std::function<void()> beforeOutput);
// The text of the last error the library logged since the last call, or empty.
std::string takeLibraryError();

}  // namespace orlevant::tool
