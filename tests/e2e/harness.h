// Starting the real launcher as a player would: a copy of the executable in a folder of its own,
// scripted standard input, standard output captured whole. EMBERHOLT_LAUNCHER names the built
// executable; EMBERHOLT_RUNNER, when set, runs it (wine for the Windows build).
#pragma once

#include <map>
#include <string>
#include <vector>

bool underWine();

// A Linux path as the launcher sees it: "Z:\..." under Wine, unchanged natively.
std::string launcherPath(const std::string& linuxPath);

// File name of the launcher's executable: "emberholt.exe" or "emberholt".
std::string launcherFileName();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempFolder {
  std::string path;
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void makeFolders(const std::string& path);
// True when the file exists within the time; for what a program started detached writes.
bool awaitFile(const std::string& path, int seconds = 20);

// Puts the build's stand-in for ClassicUO (EMBERHOLT_FAKE_CLASSICUO) into the folder as
// "ClassicUO.exe". It records its working folder and argument list in "launch-record.txt" there
// and, in the Windows build at a console, the console's title in "console-title.txt".
void installClassicUOStandIn(const std::string& folder);

struct RunOptions {
  std::string input;                               // the whole of standard input
  std::string workingFolder;                       // default: the launcher's folder
  std::map<std::string, std::string> environment;  // set, or removed when the value is "<unset>"
  int timeoutSeconds = 120;
  std::string executable;  // another built launcher to copy in and run; default EMBERHOLT_LAUNCHER
  // Put before the launcher's command line: what starts it as another user, for one.
  std::vector<std::string> startedThrough;
};

inline RunOptions withInput(std::string input) {
  RunOptions options;
  options.input = std::move(input);
  return options;
}

struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1;
  bool timedOut = false;
};

// Copies the launcher into folder (once, under its own file name) and runs it there.
RunResult runLauncher(const std::string& folder, const RunOptions& options = {});

// Runs a program with arguments, standard input from the given text; output captured.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// A port of 127.0.0.1 that was free a moment ago and that nothing listens on.
int unusedLoopbackPort();

// The text as a JSON string: quotes and backslashes escaped, in double quotes.
std::string jsonString(const std::string& text);

struct Settings {
  std::string server = "127.0.0.1";
  long long gamePort = 2593;
  long long apiPort = 9;
  std::string uoPath;
  std::string classicUOPath;
  std::string account;
  bool english = true;
};

// The configuration file exactly as the launcher writes it.
std::string configFile(const Settings& settings);

// A launcher's folder as a player sets it up: the data folder (holding "hues.mul") and the
// ClassicUO folder "cuo" (holding an empty "ClassicUO.exe", which does not start) beside the
// place of the launcher's copy, and settings that name both as the launcher sees them. Nothing
// is written into the folder until the test writes the configuration or runs the launcher.
struct LauncherFolder {
  TempFolder folder;
  Settings settings;

  explicit LauncherFolder(const std::string& dataFolderName = "uo");
  std::string dataFolder() const { return folder / dataFolderName_; }
  std::string classicUOFolder() const { return folder / "cuo"; }
  std::string configPath() const { return folder / "emberholt.json"; }
  // Writes configFile(settings) as the launcher's configuration.
  void writeConfig() const;
  RunResult run(const RunOptions& options = {}) const;
  RunResult run(const std::string& input) const { return run(withInput(input)); }

 private:
  std::string dataFolderName_;
};

// The shard name the launcher under test was built with: EMBERHOLT_EXPECTED_SHARD_NAME, else the
// default one. EMBERHOLT_EXPECTED_BANNER_TITLE gives the banner's line for it.
std::string expectedShardName();
// The ports the launcher under test was built to use when its file names none:
// EMBERHOLT_EXPECTED_GAME_PORT and EMBERHOLT_EXPECTED_API_PORT, else 2593 and 2594.
long long expectedDefaultGamePort();
long long expectedDefaultAPIPort();

// The texts every run prints.
std::string bannerText();
std::string menuText(bool english);

// The text without each occurrence of the prefix and the rest of its line, line feed included:
// a message line is cut out even where it follows a prompt.
std::string withoutLineTails(const std::string& text, const std::string& prefix);

// ---- a launcher built for HTTPS and signed manifests ----
// Its tests get the test run's certificates (made by make_test_certs.sh) in EMBERHOLT_TEST_CERTS
// and the private half of the launcher's built-in key in EMBERHOLT_TEST_SIGNING_KEY; the tests of
// other launchers get neither.
bool secureLauncher();
// A file of the test run's certificates, such as "good.pem" or "ca.pem".
std::string testCertificate(const std::string& name);
std::string testSigningKey();
// A launcher built with a launcher key as well: it asks for the launcher record at every start,
// before the menu (EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY holds the key's private half).
bool selfUpdatingLauncher();
// The message that begins the one line of a failed check for a newer launcher.
inline const std::string launcherCheckFailedText = "Could not check for a new launcher:";
// The options with what one launcher run needs to trust the test authority: natively
// SSL_CERT_FILE; under Wine the throwaway prefix's root store holds the authority already.
RunOptions trustingTheTestAuthority(RunOptions options);
