#include "front/discovery.h"

#include <string>
#include <string_view>
#include <vector>

#include "dialogue/console.h"
#include "local_state/config.h"
#include "platform/files.h"

namespace {

constexpr std::string_view dataMarker = "hues.mul";
constexpr std::string_view classicUOMarker = "ClassicUO.exe";

constexpr Message dataFolderPrompt{
    "Where is Ultima Online Classic installed? (the folder with hues.mul): ",
    "Var ar Ultima Online Classic installerat? (mappen med hues.mul): "};
constexpr Message dataFolderMissing{"No hues.mul there.", "Hittar ingen hues.mul dar."};
constexpr Message classicUOFolderPrompt{
    "Where is ClassicUO? (the folder with the ClassicUO program): ",
    "Var ligger ClassicUO? (mappen med ClassicUO-programmet): "};
constexpr Message classicUOFolderMissing{"ClassicUO not found there.",
                                         "Hittar inte ClassicUO dar."};

std::vector<std::string> dataFolderPlaces() {
  return {
      "C:\\Program Files (x86)\\Electronic Arts\\Ultima Online Classic",
      "C:\\Program Files\\Electronic Arts\\Ultima Online Classic",
      "C:\\Program Files (x86)\\EA Games\\Ultima Online Classic",
      joinPath({homeFolder(), "Games", "Electronic Arts", "Ultima Online Classic"}),
      joinPath({exeDir(), "Ultima Online Classic"}),
  };
}

std::vector<std::string> classicUOFolderPlaces() {
  const std::string folder = exeDir();
  return {
      joinPath({folder, "ClassicUO"}),
      folder,
      joinPath({homeFolder(), "Games", "Sundermere", "launcher", "ClassicUO"}),
      "C:\\ClassicUO",
  };
}

// True when the folder joined with the marker's name exists, whatever kind of entry it is.
bool hasMarker(const std::string& folder, std::string_view marker) {
  return pathExists(joinPath({folder, marker}));
}

std::string firstPlaceWith(const std::vector<std::string>& places, std::string_view marker) {
  for (const std::string& place : places) {
    if (hasMarker(place, marker)) return place;
  }
  return "";
}

// The first usual place that holds "hues.mul", as listed; empty when none does.
std::string findUO() {
  return firstPlaceWith(dataFolderPlaces(), dataMarker);
}

// The first usual place that holds "ClassicUO.exe", as listed; empty when none does.
std::string findClassicUO() {
  return firstPlaceWith(classicUOFolderPlaces(), classicUOMarker);
}

// Keeps a remembered folder that still has its marker, else searches, else asks until the
// answer has it. False when the player leaves the question empty.
bool settleFolder(std::string& folder, std::string_view marker, std::string (*search)(),
                  const Message& prompt, const Message& missing) {
  if (folder.empty() || !hasMarker(folder, marker)) folder = search();
  while (folder.empty()) {
    const std::string answer = ask(prompt);
    if (answer.empty()) return false;
    if (hasMarker(answer, marker)) {
      folder = answer;
    } else {
      printLine(missing);
    }
  }
  return true;
}

}  // namespace

bool ensurePaths() {
  if (!settleFolder(cfg.UOPath, dataMarker, findUO, dataFolderPrompt, dataFolderMissing)) {
    return false;
  }
  if (!settleFolder(cfg.ClassicUOPath, classicUOMarker, findClassicUO, classicUOFolderPrompt,
                    classicUOFolderMissing)) {
    return false;
  }
  saveConfig();
  return true;
}
