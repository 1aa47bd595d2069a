// Reads the application icon back out of the built emberholt.exe, the way the shell finds it:
// the one icon group, its directory records, and every image those records point at.
// Usage: icon_resources_test <path of emberholt.exe>  (or EMBERHOLT_LAUNCHER in the environment)
#define UNICODE  // RT_ICON and RT_GROUP_ICON as wide resource names
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string launcherPath;

struct Bytes {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// One GRPICONDIRENTRY: the directory record of one image of the group.
struct GroupEntry {
  int width = 0;
  int height = 0;
  int planes = 0;
  int bitCount = 0;
  uint32_t bytesInRes = 0;
  int id = 0;
};

struct ImageFacts {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  std::string problem;  // empty when the image is well formed
};

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const unsigned char* p) {
  return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A width or height of 256 does not fit the one-byte field and is stored as 0.
int iconDimension(unsigned char stored) {
  return stored == 0 ? 256 : stored;
}

HMODULE loadAsData(const std::string& path) {
  const int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
  return LoadLibraryExW(wide.c_str(), nullptr,
                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

Bytes resourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return {};
  return {static_cast<const unsigned char*>(LockResource(loaded)),
          static_cast<size_t>(SizeofResource(module, found))};
}

BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  // Integer names are kept as their ids; string names are copied, the pointer is not ours.
  auto* list = reinterpret_cast<std::vector<std::wstring>*>(names);
  list->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name))
                                       : std::wstring(name));
  return TRUE;
}

std::vector<std::wstring> groupIconNames(HMODULE module) {
  std::vector<std::wstring> names;
  EnumResourceNamesW(module, RT_GROUP_ICON, collectName, reinterpret_cast<LONG_PTR>(&names));
  return names;
}

// GRPICONDIR: reserved, type (1 for icons), count, then 14-byte records.
bool parseGroup(Bytes group, std::vector<GroupEntry>* entries, std::string* problem) {
  constexpr size_t headerSize = 6;
  constexpr size_t entrySize = 14;
  if (group.size < headerSize) {
    *problem = "group shorter than its header";
    return false;
  }
  if (le16(group.data) != 0 || le16(group.data + 2) != 1) {
    *problem = "group header is not an icon directory";
    return false;
  }
  const size_t count = le16(group.data + 4);
  if (group.size < headerSize + count * entrySize) {
    *problem = "group shorter than its " + std::to_string(count) + " records";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = group.data + headerSize + i * entrySize;
    entries->push_back({iconDimension(p[0]), iconDimension(p[1]), le16(p + 4), le16(p + 6),
                        le32(p + 8), le16(p + 12)});
  }
  return true;
}

ImageFacts pngFacts(Bytes image) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height, bit depth, colour type.
  if (image.size < 8 + 8 + 13 || std::memcmp(image.data + 12, "IHDR", 4) != 0)
    return {0, 0, 0, "PNG without an IHDR chunk"};
  const unsigned char* header = image.data + 16;
  ImageFacts facts{static_cast<int>(be32(header)), static_cast<int>(be32(header + 4)), 0, ""};
  // Only 8-bit truecolour with alpha is the PNG form of a 32-bit image.
  const int bitDepth = header[8];
  const int colourType = header[9];
  if (colourType == 6 && bitDepth == 8) {
    facts.bitsPerPixel = 32;
  } else {
    facts.problem =
        "PNG colour type " + std::to_string(colourType) + ", bit depth " + std::to_string(bitDepth);
  }
  return facts;
}

ImageFacts bitmapFacts(Bytes image) {
  if (image.size < sizeof(BITMAPINFOHEADER)) return {0, 0, 0, "bitmap shorter than its header"};
  BITMAPINFOHEADER header;
  std::memcpy(&header, image.data, sizeof header);
  if (header.biSize < sizeof(BITMAPINFOHEADER)) return {0, 0, 0, "unknown bitmap header"};
  // An icon bitmap holds the colour rows and then the AND mask, so its height is doubled.
  ImageFacts facts{header.biWidth, header.biHeight / 2, header.biBitCount, ""};
  if (header.biHeight != 2 * header.biWidth) facts.problem = "bitmap height is not twice its width";
  const size_t side = static_cast<size_t>(std::max(0L, static_cast<long>(header.biWidth)));
  const size_t colourRow = (side * header.biBitCount + 31) / 32 * 4;
  const size_t maskRow = (side + 31) / 32 * 4;
  if (image.size < header.biSize + side * (colourRow + maskRow))
    facts.problem = "bitmap shorter than its pixels and mask";
  return facts;
}

ImageFacts imageFacts(Bytes image) {
  static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (image.size >= 8 && std::memcmp(image.data, pngSignature, 8) == 0) return pngFacts(image);
  return bitmapFacts(image);
}

// The launcher's module and its one icon group, loaded for each test.
class IconResources : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcherPath.empty()) << "no path of emberholt.exe given";
    module_ = loadAsData(launcherPath);
    ASSERT_NE(module_, nullptr) << "cannot load " << launcherPath << ": error " << GetLastError();
    const std::vector<std::wstring> names = groupIconNames(module_);
    ASSERT_EQ(names.size(), 1u) << "the executable must carry exactly one icon group";
    groupName_ = names.front();
    const Bytes group = resourceBytes(module_, groupName_.c_str(), RT_GROUP_ICON);
    ASSERT_NE(group.data, nullptr) << "icon group listed but not loadable";
    std::string problem;
    ASSERT_TRUE(parseGroup(group, &entries_, &problem)) << problem;
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  std::wstring groupName_;
  std::vector<GroupEntry> entries_;
};

TEST_F(IconResources, GroupHoldsSevenSquare32BitSizesFrom16To256) {
  std::vector<int> sizes;
  for (const GroupEntry& entry : entries_) {
    SCOPED_TRACE("image " + std::to_string(entry.id));
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bitCount, 32);
    EXPECT_EQ(entry.planes, 1);
    sizes.push_back(entry.width);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(IconResources, EveryRecordPointsAtAMatching32BitImage) {
  for (const GroupEntry& entry : entries_) {
    SCOPED_TRACE("image " + std::to_string(entry.id) + " of size " + std::to_string(entry.width));
    const Bytes image = resourceBytes(module_, MAKEINTRESOURCEW(entry.id), RT_ICON);
    ASSERT_NE(image.data, nullptr) << "no icon image with this id";
    EXPECT_EQ(image.size, entry.bytesInRes);
    const ImageFacts facts = imageFacts(image);
    EXPECT_EQ(facts.problem, "");
    EXPECT_EQ(facts.width, entry.width);
    EXPECT_EQ(facts.height, entry.height);
    EXPECT_EQ(facts.bitsPerPixel, 32);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    launcherPath = argv[1];
  } else if (const char* fromEnvironment = std::getenv("EMBERHOLT_LAUNCHER")) {
    launcherPath = fromEnvironment;
  }
  return RUN_ALL_TESTS();
}
