// The launcher's flow from start to exit: banner, first-start language question, folder check
// and the main menu.
#include <optional>
#include <string>

#include "accounts/registration.h"
#include "dialogue/console.h"
#include "front/discovery.h"
#include "game_start/client_launch.h"
#include "local_state/config.h"
#include "patcher/patcher.h"
#include "platform/console_io.h"
#include "platform/files.h"
#include "self_update/self_update.h"
#include "shared/shard_name.h"

namespace {

// Texts that read alike in both languages.
constexpr Message bannerRule{"==============================", "=============================="};
constexpr Message bannerTitle{"     %s\n", "     %s\n"};
constexpr Message languageQuestion{"Svenska (1) / English (2): ", "Svenska (1) / English (2): "};
constexpr Message menuPrompt{"> ", "> "};
constexpr Message errorWord{"Error:", "Error:"};
constexpr Message waitForEnter{"", ""};

constexpr Message menuEntries[] = {
    {"1) Play", "1) Spela"},
    {"2) Create account", "2) Skapa konto"},
    {"3) Update game files", "3) Uppdatera spelfiler"},
    {"4) Change language / Byt sprak", "4) Byt sprak / Change language"},
    {"5) Quit", "5) Avsluta"},
};
constexpr Message closingLine{"Press Enter to close the launcher.",
                              "Tryck Enter for att stanga launchern."};

void printBanner() {
  printLine(bannerRule);
  printFormatted(bannerTitle, spacedCapitals(shardName));
  printLine(bannerRule);
}

void askLanguageOnFirstStart() {
  if (pathExists(cfgPath)) return;
  cfg.English = ask(languageQuestion) == "2";
  saveConfig();
}

// Shows the menu until the player plays (true) or leaves (false).
bool runMenu() {
  for (;;) {
    printLine();
    for (const Message& entry : menuEntries) printLine(entry);
    const std::string answer = ask(menuPrompt);
    if (answer.empty() || answer == "5" || answer == "q") return false;
    if (answer == "1") return true;
    if (answer == "2") {
      registerAccount();
    } else if (answer == "3") {
      if (const Status error = patch(FileCheck::everyFile); !error.ok()) {
        printLine(errorWord, *error);
      }
    } else if (answer == "4") {
      cfg.English = !cfg.English;
      saveConfig();
    }
  }
}

}  // namespace

int main() {
  setConsoleTitle(std::string(shardName) + " launcher");
  loadConfig();
  printBanner();
  // Before the first question: a new launcher has shown that it runs by now.
  const bool firstStartOfNewLauncher = finishLauncherJournal();
  askLanguageOnFirstStart();
  if (!ensurePaths()) return 0;
  // A newer launcher that took this one's place ran in this console: its exit is this one's.
  if (const std::optional<int> successorExit = updateLauncherBeforeMenu(firstStartOfNewLauncher)) {
    return *successorExit;
  }
  if (!runMenu()) return 0;
  play();
  printLine(closingLine);
  ask(waitForEnter);  // any answer ends the wait
  return 0;
}
