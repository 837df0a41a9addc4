// SPDX-License-Identifier: LGPL-2.1-or-later
// A host program that sees only the installed interface: it makes an image,
// stores files, reads one back through its FILE_ITEM, renames and deletes.
// Usage: consumer FOLDER (the image is made there and removed at the end).
#include <orlevant/orlevant.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Exercises the library as a host would, in three blocks: an image stored with the default header
// region, one stored behind a region sized by a plan, and one streamed with that same size. A
// failed check is printed and counted here instead of stopping the run, so later steps still
// report. main turns the count into its exit status, 0 for none and 1 for some, while 2 stands for
// wrong usage.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer FOLDER\n");
    return 2;
  }
  const std::string image = std::string(argv[1]) + "/consumer.iso";
  {
    CIsoFile iso;
    check(iso.Create(image.c_str(), 0, "R", "CONSUMER") == 1, "Create");

    std::vector<unsigned char> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    check(iso.Open("R\\BDMV\\index.bdmv", 0) == 1, "Open for writing");
    check(iso.Write(data.data(), 1) == 1, "Write of 1 byte");
    iso.Close();
    check(iso.Open("R\\BDMV\\MovieObject.bdmv", 0) == 1, "Open a second file");
    check(iso.Write(data.data(), static_cast<int>(data.size())) == 5000, "Write of 5000 bytes");
    iso.Close();
    // 20480000 is 10000 header sectors of 2048 bytes; the file of 1 byte takes 1 sector and the
    // file of 5000 bytes takes 3.
    check(iso.GetIsoLength() == 20480000 + 4 * 2048, "image length");

    // The lookup ignores case: the name was stored as R\BDMV\index.bdmv.
    FILE_ITEM* first = iso.GetFilePointer("r\\bdmv\\INDEX.BDMV");
    FILE_ITEM* item = iso.GetFilePointer("R\\BDMV\\MovieObject.bdmv");
    check(first != nullptr && first->startSector == 10000 && first->sectorCount == 1 && first->length == 1,
          "first file's sectors");
    check(item != nullptr && item->startSector == 10001 && item->sectorCount == 3 && item->length == 5000,
          "second file's sectors");
    if (item != nullptr) {
      check(item->OpenForRead(image.c_str()) == 1, "OpenForRead");
      // Seek takes a position within the item but answers with one in the image: sector 10001 *
      // 2048 = 20482048.
      check(item->Seek(0, 0) == 20480000u + 2048u, "Seek gives the absolute offset");
      std::vector<unsigned char> back(4096);
      check(item->Read(back.data(), 4096) == 4096, "Read 4096");
      std::vector<unsigned char> rest(4096);
      // 5000 - 4096 leaves 904 bytes. The read stops at the item's length, not at the end of its
      // third sector.
      check(item->Read(rest.data(), 4096) == 904, "Read 904");
      back.resize(4096);
      back.insert(back.end(), rest.begin(), rest.begin() + 904);
      check(back == data, "data read back");
      // The copy shares the read handle with the item, so closing either one closes both.
      FILE_ITEM copy(*item);
      copy.Close();
      check(item->readHandle.isInvalid(), "a copy's Close reaches the original");
    }

    check(iso.MoveFileA("R\\BDMV\\MovieObject.bdmv", "R\\BDMV\\MOVIE.bdmv") == 1, "MoveFileA");
    // Renaming keeps the same FILE_ITEM, so a pointer fetched earlier stays usable.
    check(iso.GetFilePointer("R\\BDMV\\movie.BDMV") == item, "renamed item");
    iso.DeleteFileA("R\\BDMV\\index.bdmv");
    // The item outlives its deletion: first is still readable, and its name is now the folder
    // followed by a dot.
    check(first != nullptr && first->name == "R\\BDMV\\.", "deleted file becomes a marker");
    check(iso.IsSameRoot("r\\BDMV") == 1, "IsSameRoot");
  }
  std::remove(image.c_str());
  {
    // The header region sized to the names planned for it.
    const char* names[] = {"R\\A.TXT"};
    const ISO_PLAN_ITEM items[] = {{names[0], 10, nullptr, 0}};
    const ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), 0, "R", items, 1};
    ISO_PLAN_EX plan{};
    // The caller fills in the size of the struct before the call, as the request above does with
    // its first field.
    plan.structSize = sizeof plan;
    check(ISO_PlanImageEx(&request, &plan) == 1 && plan.headerSectors == 356, "ISO_PlanImageEx");
    CIsoFile iso;
    check(iso.SetHeaderSectors(plan.headerSectors) == 1, "SetHeaderSectors");
    check(iso.Create(image.c_str(), 0, "R", "CONSUMER") == 1, "Create with a chosen header region");
    unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    check(iso.Open(names[0], 0) == 1 && iso.Write(data, 10) == 10, "store behind the chosen region");
    iso.Close();
    check(iso.GetFilePointer(names[0])->startSector == 356, "data behind the chosen region");
    // The result is the size of the header region, 729088 bytes, not the length of the image.
    check(iso.CloseAll() == 356 * 2048, "CloseAll fills the chosen region");
    std::FILE* built = std::fopen(image.c_str(), "rb");
    check(built != nullptr && std::fseek(built, 0, SEEK_END) == 0 &&
              std::ftell(built) == static_cast<long>(plan.totalSectors) * 2048,
          "the image has the size planned");
    if (built != nullptr) std::fclose(built);
  }
  std::remove(image.c_str());
  {
    // The same image streamed front to back through a callback.
    struct Collected {
      std::vector<unsigned char> bytes;
    } collected;
    // The lambda captures nothing, so it converts to a plain function pointer; its state travels
    // through host.
    auto collect = [](void* host, const unsigned char* data, uint64_t size) {
      auto& bytes = static_cast<Collected*>(host)->bytes;
      bytes.insert(bytes.end(), data, data + size);
      return 1;
    };
    CIsoFile iso;
    check(iso.SetHeaderSectors(356) == 1 && iso.CreateStream("R", "CONSUMER") == 1, "CreateStream");
    check(iso.PlaceFile("R\\A.TXT", 10) == 356 * 2048, "PlaceFile in a stream");
    check(iso.StreamHeader(collect, &collected) == 356 * 2048, "StreamHeader");
    // The 10 bytes of A.TXT occupy sector 356. Zeros stand in for them, since the checks here look
    // at lengths and not at contents, and the tail begins at sector 357.
    collected.bytes.resize(357 * 2048, 0);
    check(iso.StreamTail(357 * 2048, collect, &collected) == static_cast<int64_t>(collected.bytes.size()),
          "StreamTail");
  }
  if (failures == 0) std::printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
