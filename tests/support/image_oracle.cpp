// SPDX-License-Identifier: LGPL-2.1-or-later
// Images of a build assembled the simple way.
#include "support/image_oracle.h"

#include <algorithm>
#include <cstring>

#include "udf/files/directory_structures.h"
#include "udf/files/metadata.h"
#include "udf/volume/integrity.h"
#include "udf/volume/volume_descriptors.h"

namespace orlevant::testing {

// Assembles the expected tail, and from it a whole image, in flat memory. Structures are placed by
// their sector within the tail, while the anchors and the reserve sequence are also given their
// absolute sector. With a tail from 10016 to 10336, t is 320, so the sequence lands at tail sector
// 64, absolute 10080. imageBySectorMap makes the directory structures before it asks for the tail,
// because both places copy them from the context's buffer.
std::vector<uint8_t> tailBySectorMap(BuildContext& context, bool withCopy, bool withClosing) {
  const LayoutPlan& plan = context.plan;
  const uint32_t first = plan.tailStartSector;
  const uint32_t t = plan.totalSectors - first;
  std::vector<uint8_t> tail(std::size_t{t} * 2048, 0);
  auto at = [&](uint32_t k) { return tail.data() + std::size_t{k} * 2048; };
  buildMetadataMirrorFileEntry(context, at(0));
  buildFileSetDescriptor(context, at(1));
  if (withCopy && context.directoryStructureBuffer) {
    std::memcpy(at(2), context.directoryStructureBuffer.get(), std::size_t{plan.directoryBlockCount} * 2048);
  }
  if (withClosing) {
    // Written after the copy, so that the anchor wins where a long copy reaches its sector.
    buildAnchor(context, at(t - 257), first + t - 257);
    buildVolumeDescriptorSequence(context, at(t - 256), first + t - 256);
    buildAnchor(context, at(t - 1), first + t - 1);
  }
  return tail;
}

// Gives the walk one zeroed buffer for all blocks and starts it afresh. A result other than 1
// drops the buffer, and the image and tail then go without directory structures.
void buildWholeDirectoryStructures(BuildContext& context) {
  const std::size_t bytes = std::size_t{context.plan.directoryBlockCount} * 2048;
  context.directoryStructureBuffer.reset(new uint8_t[bytes]());
  startDirectoryWalk(context);
  if (buildDirectoryStructures(context, udf::Bytes(context.directoryStructureBuffer.get(), bytes)) != 1) {
    context.directoryStructureBuffer.reset();
  }
}

std::vector<uint8_t> imageBySectorMap(BuildContext& context, std::vector<uint8_t> stored) {
  const LayoutPlan& plan = context.plan;
  std::vector<uint8_t> image = std::move(stored);
  if (headerRegionRefusal(plan).empty() && context.layoutPlanned) buildWholeDirectoryStructures(context);
  if (context.directoryStructureBuffer) {
    // The header takes sectors 0 to 320 and the directory blocks follow at 321, so stored must
    // already reach the end of those blocks.
    std::copy(context.headerRegionBuffer.get(), context.headerRegionBuffer.get() + 321 * 2048, image.begin());
    std::copy(context.directoryStructureBuffer.get(),
              context.directoryStructureBuffer.get() + std::size_t{plan.directoryBlockCount} * 2048,
              image.begin() + 321 * 2048);
  }
  // Cuts or zero-fills the image to exactly the tail's start, so that what is appended next lands
  // on its sector.
  image.resize(std::size_t{plan.tailStartSector} * 2048, 0);
  const std::size_t tailBytes = std::size_t{plan.totalSectors - plan.tailStartSector} * 2048;
  const std::size_t tailBuffer = std::size_t{plan.headerSectors} * 2048;
  if (tailBytes > tailBuffer) {
    image.resize(image.size() + tailBuffer, 0);
  } else {
    std::vector<uint8_t> tail = tailBySectorMap(context);
    image.insert(image.end(), tail.begin(), tail.end());
  }
  return image;
}

}  // namespace orlevant::testing
