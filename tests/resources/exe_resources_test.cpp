// Reads the resources back out of a built emberholt.exe the way Windows finds them: the
// application icon as the shell does (the one icon group, its directory records, and every image
// those records point at), the version record as Explorer's Properties, Details does, and the
// application manifest as the system reads it when it starts the program.
// Usage: exe_resources_test <exe> <version> <company name> <product name> <copyright>
//        <file description>
// where the last five are the build settings that the executable was built with.
// Built with -municode, whose UNICODE makes RT_ICON and RT_GROUP_ICON wide resource names.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// What the executable under test was built with, from the command line.
struct BuildSettings {
  std::wstring exe;
  std::wstring version;
  std::wstring company;
  std::wstring product;
  std::wstring copyright;
  std::wstring description;
};
BuildSettings built;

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

std::string narrow(const std::wstring& wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), size, nullptr, nullptr);
  out.resize(out.empty() ? 0 : out.size() - 1);
  return out;
}

HMODULE loadAsData(const std::wstring& path) {
  return LoadLibraryExW(path.c_str(), nullptr,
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

std::vector<std::wstring> resourceNames(HMODULE module, LPCWSTR type) {
  std::vector<std::wstring> names;
  EnumResourceNamesW(module, type, collectName, reinterpret_cast<LONG_PTR>(&names));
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
    ASSERT_FALSE(built.exe.empty()) << "no executable given";
    module_ = loadAsData(built.exe);
    ASSERT_NE(module_, nullptr) << "cannot load " << narrow(built.exe) << ": error "
                                << GetLastError();
    const std::vector<std::wstring> names = resourceNames(module_, RT_GROUP_ICON);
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

// "2.15.300" as the four numbers of the fixed part, missing ones 0; -1 where a part is no number.
std::vector<long> versionNumbers(const std::wstring& text) {
  std::vector<long> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(L'.', start), text.size());
    const std::wstring part = text.substr(start, end - start);
    wchar_t* stop = nullptr;
    const long number = std::wcstol(part.c_str(), &stop, 10);
    numbers.push_back(part.empty() || *stop != L'\0' || number > 0xffff ? -1 : number);
    start = end + 1;
  }
  numbers.resize(4, 0);
  return numbers;
}

// The version record as GetFileVersionInfo returns it, read afresh for each test.
class VersionResource : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(built.exe.empty()) << "no executable given";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(built.exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version record: error " << GetLastError();
    record_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(built.exe.c_str(), 0, size, record_.data()));
  }

  // The value at a sub-block path such as "\\" or "\\VarFileInfo\\Translation".
  Bytes value(const std::wstring& path) {
    void* data = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(record_.data(), path.c_str(), &data, &size)) return {};
    return {static_cast<const unsigned char*>(data), size};
  }

  // A string looked up as Explorer does, through the first language and code page pair listed.
  std::wstring text(const std::wstring& name) {
    const Bytes translation = value(L"\\VarFileInfo\\Translation");
    if (translation.size < 4) return L"(no translation listed)";
    wchar_t block[16];
    std::swprintf(block, 16, L"%04x%04x", le16(translation.data), le16(translation.data + 2));
    void* data = nullptr;
    UINT length = 0;
    const std::wstring path = L"\\StringFileInfo\\" + std::wstring(block) + L"\\" + name;
    if (!VerQueryValueW(record_.data(), path.c_str(), &data, &length) || length == 0)
      return L"(missing)";
    return static_cast<const wchar_t*>(data);
  }

  std::vector<unsigned char> record_;
};

TEST_F(VersionResource, FixedPartHoldsTheVersionOfARetailApplication) {
  const Bytes fixed = value(L"\\");
  ASSERT_EQ(fixed.size, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, fixed.data, sizeof info);
  EXPECT_EQ(info.dwSignature, 0xfeef04bdu);
  const std::vector<long> numbers = versionNumbers(built.version);
  ASSERT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0) << narrow(built.version);
  const std::vector<long> fileVersion{HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
                                      HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS)};
  const std::vector<long> productVersion{
      HIWORD(info.dwProductVersionMS), LOWORD(info.dwProductVersionMS),
      HIWORD(info.dwProductVersionLS), LOWORD(info.dwProductVersionLS)};
  EXPECT_EQ(fileVersion, numbers);
  EXPECT_EQ(productVersion, numbers);
  EXPECT_EQ(info.dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(info.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  // Neither a debug, pre-release, patched nor private build.
  EXPECT_EQ(info.dwFileFlags & info.dwFileFlagsMask, 0u);
}

TEST_F(VersionResource, TranslationNamesUSEnglishInUnicode) {
  const Bytes translation = value(L"\\VarFileInfo\\Translation");
  ASSERT_EQ(translation.size, 4u) << "exactly one language and code page pair";
  EXPECT_EQ(le16(translation.data), 0x0409);
  EXPECT_EQ(le16(translation.data + 2), 1200);
}

TEST_F(VersionResource, DetailsShowTheLauncherWithItsBuildSettings) {
  const struct {
    const wchar_t* name;
    std::wstring expected;
  } cases[] = {
      {L"FileDescription", built.description}, {L"FileVersion", built.version},
      {L"ProductVersion", built.version},      {L"ProductName", built.product},
      {L"CompanyName", built.company},         {L"LegalCopyright", built.copyright},
      {L"OriginalFilename", L"emberholt.exe"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(narrow(entry.name));
    EXPECT_EQ(narrow(text(entry.name)), narrow(entry.expected));
  }
}

// The layout that Windows 10 and Wine return; mingw-w64's header still lacks the last field.
struct CompatibilityElement {
  GUID id;
  ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
  ULONGLONG maxVersionTested;
};

TEST(ManifestResource, ExecutableCarriesOneManifestAsResourceOne) {
  ASSERT_FALSE(built.exe.empty()) << "no executable given";
  const HMODULE module = loadAsData(built.exe);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  // Only resource 1 is the manifest of a program; any other would be ignored at its start.
  EXPECT_EQ(resourceNames(module, RT_MANIFEST), (std::vector<std::wstring>{L"#1"}));
  const Bytes manifest = resourceBytes(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(manifest.data), std::min<size_t>(manifest.size, 5)),
      "<?xml");
  FreeLibrary(module);
}

// The manifest as the system's own reader understands it: an activation context made from the
// executable's resource 1, as when the program starts. A malformed manifest gives none.
class ManifestSettings : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(built.exe.empty()) << "no executable given";
    ACTCTXW request = {};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = built.exe.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    context_ = CreateActCtxW(&request);
    ASSERT_NE(context_, INVALID_HANDLE_VALUE) << "manifest rejected: error " << GetLastError();
  }
  void TearDown() override {
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }

  HANDLE context_ = INVALID_HANDLE_VALUE;
};

TEST_F(ManifestSettings, RunsAsInvokerWithoutUIAccess) {
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
  SIZE_T written = 0;
  ASSERT_TRUE(QueryActCtxW(0, context_, nullptr, RunlevelInformationInActivationContext, &level,
                           sizeof level, &written))
      << "error " << GetLastError();
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(level.UiAccess, 0u);
}

TEST_F(ManifestSettings, SupportsWindows10And11) {
  alignas(8) unsigned char buffer[512] = {};
  SIZE_T written = 0;
  ASSERT_TRUE(QueryActCtxW(0, context_, nullptr, CompatibilityInformationInActivationContext,
                           buffer, sizeof buffer, &written))
      << "error " << GetLastError();
  const DWORD count = le32(buffer);
  constexpr size_t elementsAt = alignof(CompatibilityElement);
  ASSERT_EQ(written, elementsAt + count * sizeof(CompatibilityElement)) << "unknown layout";
  // Windows 10 and Windows 11 share one identifier.
  const GUID windows10 = {
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  int windows10Entries = 0;
  for (DWORD i = 0; i < count; ++i) {
    CompatibilityElement element;
    std::memcpy(&element, buffer + elementsAt + i * sizeof element, sizeof element);
    if (element.type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS && IsEqualGUID(element.id, windows10))
      ++windows10Entries;
  }
  EXPECT_EQ(windows10Entries, 1);
}

TEST_F(ManifestSettings, AsksForLongPathsAndTheUTF8CodePage) {
  const struct {
    const wchar_t* schema;
    const wchar_t* name;
    const char* expected;
  } cases[] = {
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware", "true"},
      {L"http://schemas.microsoft.com/SMI/2019/WindowsSettings", L"activeCodePage", "UTF-8"},
  };
  for (const auto& setting : cases) {
    SCOPED_TRACE(narrow(setting.name));
    wchar_t value[64] = {};
    SIZE_T written = 0;
    const BOOL found = QueryActCtxSettingsW(0, context_, setting.schema, setting.name, value,
                                            sizeof value / sizeof value[0], &written);
    EXPECT_TRUE(found) << "error " << GetLastError();
    EXPECT_EQ(narrow(value), setting.expected);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc == 7) built = {argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
  if (built.exe.empty()) {
    std::fprintf(stderr,
                 "usage: exe_resources_test <exe> <version> <company> <product> "
                 "<copyright> <file description>\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
