// "2) Create account": the machine identifier read through reg, the questions, the request and
// the service's verdict, against a scripted service and the real shard service.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "harness.h"
#include "scripted_server.h"
#include "shard_service.h"
#include "stored_accounts.h"
#include "terminal.h"

namespace {

// Each text pair is indexed by the language flag: index 0 holds the Swedish text and index 1 the
// English, so heading[english] turns the bool into 0 or 1.
const std::string heading[] = {"Skapa konto - ett konto per dator.\n",
                               "Create account - one account per computer.\n"};
const std::string namePrompt[] = {"Kontonamn (3-16 bokstaver/siffror, borjar med bokstav): ",
                                  "Account name (3-16 letters/digits, starts with a letter): "};
const std::string passwordPrompt[] = {"Losenord (6-16 tecken, inga mellanslag): ",
                                      "Password (6-16 characters, no spaces): "};
const std::string againPrompt[] = {"Losenord igen: ", "Password again: "};
const std::string idFailed[] = {"Kunde inte lasa datorns ID: ", "Could not read the computer id: "};
const std::string noReply[] = {"Kan inte na servern: ", "Cannot reach the server: "};

// The dialogue's prompts in the order the launcher prints them. The answers come from the run's
// input and are not echoed, so in the output the prompts follow each other directly and the
// verdict comes straight after the last one.
std::string questions(bool english) {
  return heading[english] + namePrompt[english] + passwordPrompt[english] + againPrompt[english];
}

// The success line for the given account name, which the launcher prints when the service answers
// with status 200.
std::string created(bool english, const std::string& name) {
  return english ? "Account created! Log in as " + name + " in the game.\n"
                 : "Kontot ar skapat! Logga in med " + name + " i spelet.\n";
}

// Each char is cast to unsigned char before std::tolower, because passing a negative char, such as
// a byte above 127, is undefined behaviour.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The identifier the launcher must send as "machine": the SHA-256 hex of the fixed prefix and the
// GUID in lower case. A GUID in upper case and the same GUID in lower case therefore give one
// identifier.
std::string identifierOf(const std::string& guid) {
  return sha256Hex("pemberwick:" + lowerCase(guid));
}

// Written in upper case so that the lower-casing in identifierOf makes a difference.
const std::string standInGuid = "9A3F0C2E-51B7-4D8A-B6E1-0C7D2F4A9B13";

// Builds text in the shape that reg query prints: CRLF line ends, the key's line, then the value
// name, its type and its value, separated by four spaces. The type is a parameter so that a test
// can list a value the launcher must reject, such as REG_BINARY.
std::string regListing(const std::string& type, const std::string& value) {
  return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    " + type +
         "    " + value + "\r\n\r\n";
}

// The GUID that Wine's own reg lists in this test run's prefix, read once.
std::string wineMachineGuid() {
  // The static local runs the lambda only on the first call, so Wine's reg is queried once per
  // test process and every later call returns the cached text.
  static const std::string guid = [] {
    const RunResult listed = runProgram(
        {"wine", "reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"},
        RunOptions{});
    // Finds the first "REG_SZ" and skips its 6 characters and any spaces or tabs after it. For
    // "MachineGuid    REG_SZ    9A3F...\r\n", start lands on the '9' and the GUID ends at the
    // '\r'.
    const size_t type = listed.out.find("REG_SZ");
    // When no REG_SZ value is listed, the result is a marker text that holds reg's output rather
    // than a failure here. The mismatch then shows up in the test's expectation, with that output
    // in view.
    if (type == std::string::npos) return std::string("<no guid in " + listed.out + ">");
    const size_t start = listed.out.find_first_not_of(" \t", type + 6);
    return listed.out.substr(start, listed.out.find_first_of(" \t\r\n", start) - start);
  }();
  return guid;
}

// What one run printed between one menu and the next, in order.
std::vector<std::string> betweenMenus(const std::string& out) {
  // A run may change language partway through, so both menus are searched and whichever comes
  // first from the current position is taken.
  const std::string menus[] = {menuText(false), menuText(true)};
  std::vector<std::string> pieces;
  size_t from = 0;
  for (;;) {
    // next starts at npos, the largest size_t, so any menu that is found beats it, and a menu that
    // is not found never does.
    size_t next = std::string::npos;
    size_t length = 0;
    for (const std::string& menu : menus) {
      const size_t found = out.find(menu, from);
      if (found < next) {
        next = found;
        length = menu.size();
      }
    }
    // Each piece runs from the end of one menu to the start of the next; after the last menu, the
    // npos length takes the rest of the output. For banner+menu+"A"+menu the pieces are {banner,
    // "A", ""}, and the empty last piece shows that the output ended exactly at a menu.
    pieces.push_back(out.substr(from, next == std::string::npos ? next : next - from));
    if (next == std::string::npos) return pieces;
    // Moves past the whole matched menu, using the length of the language version that was found.
    from = next + length;
  }
}

// A launcher with both game folders in place, talking to 127.0.0.1 on the given port. Natively its
// PATH holds only a folder with a stand-in for reg; under Wine it runs Wine's own reg.
struct RegistrationLauncher : LauncherFolder {
  TempFolder tools;

  explicit RegistrationLauncher(int port) {
    settings.apiPort = port;
    standInReg(regListing("REG_SZ", standInGuid));
  }

  // Lists the text and ends with the exit code; notes its arguments and its standard input, and
  // complains on standard error.
  void standInReg(const std::string& listing, int exitCode = 0,
                  const std::string& where = "") const {
    // By default the script goes into tools as "reg". A non-empty `where` plants it elsewhere, for
    // example in the launcher's own folder, while listing, arguments and stdin stay in tools.
    const std::string script = where.empty() ? tools / "reg" : where;
    writeFile(tools / "listing", listing);
    // The script writes each argument on its own line to "arguments", saves the target of its file
    // descriptor 0 to "stdin" so a test can see what standard input the launcher gave it, prints
    // the listing, writes a line to standard error and exits with the chosen code.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tools / "arguments" +
                          "'\n/bin/readlink /proc/$$/fd/0 > '" + tools / "stdin" + "'\n/bin/cat '" +
                          tools / "listing" + "'\necho stand-in complaint >&2\nexit " +
                          std::to_string(exitCode) + "\n");
    // owner_all includes the execute bit. Without it, the launcher could not run the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  std::string expectedMachine() const {
    return identifierOf(underWine() ? wineMachineGuid() : standInGuid);
  }

  // Each run starts from the settings, without an account.
  RunResult run(const std::string& input, RunOptions options = {}) const {
    writeConfig();
    options.input = input;
    // A PATH set by the test is kept. Otherwise, natively, PATH names only tools, so no other reg
    // on the system can be found. Under Wine, PATH is left alone so that Wine's own reg is run.
    if (!underWine() && !options.environment.count("PATH"))
      options.environment["PATH"] = tools.path;
    const RunResult result = LauncherFolder::run(options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    return result;
  }

  // The texts printed after each menu answer; the run ends at the menu that follows the last.
  // A launcher with a launcher key may print one line before the menu, a failed check for a newer
  // launcher: it is kept in startLine.
  std::vector<std::string> answers(const std::string& input, const RunOptions& options = {}) const {
    const RunResult result = run(input, options);
    std::vector<std::string> pieces = betweenMenus(result.out);
    // Cleared on each call so that a line from an earlier run is never mistaken for one from this
    // run.
    startLine.clear();
    // rfind(x, 0) == 0 tests for a prefix. When the banner piece goes on with the failed-check
    // line, that line is moved to startLine and the piece is cut back to the banner, so the shape
    // checks below still pass.
    if (selfUpdatingLauncher() && !pieces.empty() &&
        pieces.front().rfind(bannerText() + launcherCheckFailedText, 0) == 0) {
      startLine = pieces.front().substr(bannerText().size());
      pieces.front() = bannerText();
    }
    // The output must contain at least the banner piece and a trailing piece, the first piece must
    // be exactly the banner, and the last must be empty, meaning the run ended at a menu.
    // Otherwise a failure is recorded and an empty list is returned, which then also fails the
    // callers' size checks.
    if (pieces.size() < 2 || pieces.front() != bannerText() || !pieces.back().empty()) {
      ADD_FAILURE() << "unexpected output: " << result.out;
      return {};
    }
    // Drops the banner and the empty tail, leaving one text per menu answer: {banner, "A", "B",
    // ""} becomes {"A", "B"}.
    return std::vector<std::string>(pieces.begin() + 1, pieces.end() - 1);
  }

  // mutable because answers, a const method, sets it.
  mutable std::string startLine;

  // Returns the config's account line from its two-space indent up to the newline, trailing comma
  // included, so the tests compare the exact JSON text that was written.
  std::string savedAccountLine() const {
    const std::string config = readFile(configPath());
    const size_t start = config.find("  \"account\"");
    return config.substr(start, config.find('\n', start) - start);
  }
};

// Menu choice 2, then the name, the password and its repeat, each ending with a newline as if
// typed.
std::string registration(const std::string& name, const std::string& password,
                         const std::string& again) {
  return "2\n" + name + "\n" + password + "\n" + again + "\n";
}

// The default password "secret12" is the one AgainstTheShardService checks never appears in the
// service's stored accounts.
std::string registration(const std::string& name, const std::string& password = "secret12") {
  return registration(name, password, password);
}

ScriptedReply jsonReply(int status, const std::string& body) {
  return {status, body, "application/json"};
}

TEST(Registration, SendsTheCompactBodyAsJson) {
  ScriptedServer service;
  service.replyInTurn("/register",
                      {jsonReply(200, "{}"), jsonReply(400, R"({"error":"bad_name"})")});
  RegistrationLauncher launcher(service.port);
  // The first password is typed with a space on each side and its repeat without them; they count
  // as equal, and the body sends "p&<>w1" with no spaces. The final "2\n\n\n\n" gives menu choice
  // 2 and three empty answers.
  const std::vector<std::string> answers =
      launcher.answers(registration("A<b>&c \"q\\", " p&<>w1 ", "p&<>w1") + "2\n\n\n\n");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], questions(true) + created(true, "A<b>&c \"q\\"));
  EXPECT_EQ(answers[1], questions(true) + "Invalid account name.\n");
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  ASSERT_EQ(received.size(), 2u);
  for (const ReceivedRequest& request : received) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/register");
    EXPECT_EQ(request.contentType, "application/json");
  }
  const std::string machine = launcher.expectedMachine();
  EXPECT_EQ(received[0].body, R"({"account":"A\u003cb\u003e\u0026c \"q\\","machine":")" + machine +
                                  R"(","password":"p\u0026\u003c\u003ew1"})");
  // Three empty answers: the two empty passwords are equal, and the service judges.
  EXPECT_EQ(received[1].body, R"({"account":"","machine":")" + machine + R"(","password":""})");
  // The name saved in the launcher's config is escaped in the same way as in the request body.
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "A\u003cb\u003e\u0026c \"q\\",)");
}

TEST(Registration, EveryReplyCodeHasItsMessageInBothLanguages) {
  const struct {
    ScriptedReply reply;
    std::string swedish;
    std::string english;
  } cases[] = {
      {jsonReply(409, R"({"error":"machine_has_account","account":"Old1"})"),
       "Den har datorn har redan ett konto: Old1\n",
       "This computer already has an account: Old1\n"},
      {jsonReply(409, R"({"error":"machine_has_account"})"),
       "Den har datorn har redan ett konto: \n", "This computer already has an account: \n"},
      {jsonReply(409, R"({"error":"name_taken"})"), "Namnet ar upptaget, valj ett annat.\n",
       "That name is taken, choose another.\n"},
      {jsonReply(400, R"({"error":"bad_name"})"), "Ogiltigt kontonamn.\n",
       "Invalid account name.\n"},
      {jsonReply(400, R"({"error":"bad_password"})"), "Ogiltigt losenord.\n",
       "Invalid password.\n"},
      {jsonReply(429, R"({"error":"too_many"})"), "For manga forsok, vanta en stund.\n",
       "Too many attempts, wait a while.\n"},
      {jsonReply(400, R"({"error":"bad_request"})"),
       "Nagot gick fel, forsok igen senare. bad_request\n",
       "Something went wrong, try again later. bad_request\n"},
      {jsonReply(409, R"({"error":"NAME_TAKEN"})"),
       "Nagot gick fel, forsok igen senare. NAME_TAKEN\n",
       "Something went wrong, try again later. NAME_TAKEN\n"},
      {jsonReply(201, R"({"account":"Dana1"})"), "Nagot gick fel, forsok igen senare. \n",
       "Something went wrong, try again later. \n"},
      {{502, "<html><body>Bad Gateway</body></html>", "text/html"},
       "Nagot gick fel, forsok igen senare. \n",
       "Something went wrong, try again later. \n"},
      {jsonReply(302, R"({"error":"too_many"})"), "For manga forsok, vanta en stund.\n",
       "Too many attempts, wait a while.\n"},
      {jsonReply(409, R"({"error":"machine_has_account","account":"Old\u001b[2J\u009b1\u202e"})"),
       "Den har datorn har redan ett konto: Old?[2J?1?\n",
       "This computer already has an account: Old?[2J?1?\n"},
      {jsonReply(400, R"({"error":"\u001b]0;title\u0007bad\u007f\r\nname\u2066"})"),
       "Nagot gick fel, forsok igen senare. ?]0;title?bad???name?\n",
       "Something went wrong, try again later. ?]0;title?bad???name?\n"},
  };
  ScriptedServer service;
  std::vector<ScriptedReply> replies;
  std::string input;
  // For each language, every case gets one registration and one reply, in the same order, followed
  // by choice 4. The launcher starts in Swedish, so the Swedish round comes first and 4 switches
  // to English.
  for (int language = 0; language < 2; ++language) {
    for (const auto& c : cases) {
      replies.push_back(c.reply);
      input += registration("Dana1");
    }
    input += "4\n";
  }
  // The replies are queued for both rounds, so the i-th registration of either round meets case
  // i's reply.
  service.replyInTurn("/register", replies);
  RegistrationLauncher launcher(service.port);
  launcher.settings.english = false;
  const std::vector<std::string> answers = launcher.answers(input);
  const size_t count = std::size(cases);
  // count Swedish answers, then the piece after 4, then count English answers, then the piece
  // after the second 4: 2*count+2 in all. The English answer to case i therefore sits at
  // count+1+i.
  ASSERT_EQ(answers.size(), 2 * count + 2);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(answers[i], questions(false) + cases[i].swedish);
    EXPECT_EQ(answers[count + 1 + i], questions(true) + cases[i].english);
  }
  // No case gave status 200, so no account name was saved.
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "",)");
}

TEST(Registration, Status200IsSuccessWhateverTheBody) {
  ScriptedServer service;
  service.replyInTurn("/register", {jsonReply(200, R"({"error":"name_taken"})"),
                                    {200, "", "text/plain"},
                                    {200, "<html>", "text/html"}});
  RegistrationLauncher launcher(service.port);
  launcher.settings.english = false;
  // A 200 reply counts as success whether its body holds an error, nothing or HTML. answers[2] is
  // the piece after choice 4 and is left unchecked.
  const std::vector<std::string> answers = launcher.answers(
      registration("One11") + registration("Two22") + "4\n" + registration("Three3"));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], questions(false) + created(false, "One11"));
  EXPECT_EQ(answers[1], questions(false) + created(false, "Two22"));
  EXPECT_EQ(answers[3], questions(true) + created(true, "Three3"));
  // After several successes, the config holds the last name that was created.
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "Three3",)");
}

TEST(Registration, DifferentPasswordsSendNothing) {
  ScriptedServer service;
  service.reply("/register", jsonReply(200, "{}"));
  RegistrationLauncher launcher(service.port);
  // The repeats differ by letter case and by an extra " x". Both are mismatches: the comparison
  // respects case, and the extra text is not trimmed away the way surrounding spaces are.
  const std::vector<std::string> answers =
      launcher.answers(registration("Erik1", "secret12", "Secret12") + "4\n" +
                       registration("Erik1", "secret12", "secret12 x"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], questions(true) + "The passwords do not match.\n");
  EXPECT_EQ(answers[2], questions(false) + "Losenorden matchar inte.\n");
  // A mismatch is caught in the launcher, so the service never receives a request.
  EXPECT_TRUE(service.receivedRequests().empty());
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "",)");
}

TEST(Registration, OnlyTheFirstMebibyteOfAReplyIsRead) {
  ScriptedServer service;
  // 8 << 20 is 8 MiB and 1 << 20 is 1 MiB. In the first reply the JSON ends well inside the first
  // mebibyte and only padding is cut off, so the error is read. In the second, the padding pushes
  // the error key past the limit, so the cut body gives the generic line with no code. In the
  // third, status 200 alone decides.
  service.replyInTurn(
      "/register",
      {jsonReply(409, R"({"error":"name_taken"})" + std::string(8 << 20, ' ')),
       jsonReply(409, R"({"pad":")" + std::string(1 << 20, 'x') + R"(","error":"name_taken"})"),
       jsonReply(200, std::string(8 << 20, '{'))});
  RegistrationLauncher launcher(service.port);
  const std::vector<std::string> answers =
      launcher.answers(registration("Ola11") + registration("Ola11") + registration("Per11"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], questions(true) + "That name is taken, choose another.\n");
  EXPECT_EQ(answers[1], questions(true) + "Something went wrong, try again later. \n");
  EXPECT_EQ(answers[2], questions(true) + created(true, "Per11"));
}

TEST(Registration, NoReplyShowsTheClientsError) {
  // Nothing listens on the port, so the connection fails and the HTTP client's own error text is
  // shown.
  RegistrationLauncher launcher(unusedLoopbackPort());
  const std::vector<std::string> answers =
      launcher.answers(registration("Finn1") + "4\n" + registration("Finn1"));
  ASSERT_EQ(answers.size(), 3u);
  for (const bool english : {true, false}) {
    const std::string& answer = answers[english ? 0 : 2];
    // noReply ends with ": " and one more space comes before the client's text, so each answer
    // must go on with the questions, the message and two spaces. The text after them must be
    // non-empty, and its only newline must be the last character.
    const std::string start = questions(english) + noReply[english] + " ";
    EXPECT_EQ(answer.rfind(start, 0), 0u) << answer;
    EXPECT_GT(answer.size(), start.size() + 1) << answer;
    EXPECT_EQ(answer.find('\n', start.size()), answer.size() - 1) << answer;
  }
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "",)");
}

TEST(Registration, RedirectsAreFollowedAndTheLastReplyDecides) {
  // The 307 leads to /register/again, which answers 200. The 302 leads to /elsewhere, which
  // answers 409, and that last reply decides the second registration.
  ScriptedServer service;
  ScriptedReply repeat = jsonReply(307, "{}");
  repeat.location = "/register/again";
  ScriptedReply elsewhere = jsonReply(302, "{}");
  elsewhere.location = "/elsewhere";
  service.replyInTurn("/register", {repeat, elsewhere});
  service.reply("/register/again", jsonReply(200, "{}"));
  service.reply("/elsewhere", jsonReply(409, R"({"error":"name_taken"})"));
  RegistrationLauncher launcher(service.port);
  const std::vector<std::string> answers =
      launcher.answers(registration("Gus11") + registration("Hal11"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], questions(true) + created(true, "Gus11"));
  EXPECT_EQ(answers[1], questions(true) + "That name is taken, choose another.\n");
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  // Four requests: /register, /register/again, /register and /elsewhere.
  ASSERT_EQ(received.size(), 4u);
  // 307 repeats the POST with its body; 302 goes on as a GET without one.
  EXPECT_EQ(received[1].method + " " + received[1].path, "POST /register/again");
  EXPECT_EQ(received[1].body, received[0].body);
  EXPECT_EQ(received[1].contentType, "application/json");
  EXPECT_EQ(received[3].method + " " + received[3].path, "GET /elsewhere");
  EXPECT_EQ(received[3].body, "");
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "Gus11",)");
}

TEST(Registration, RedirectsToAnotherServerAreRefusedBeforeThePasswordLeaves) {
  ScriptedServer service;
  ScriptedServer elsewhere;
  elsewhere.reply("/register", jsonReply(200, "{}"));
  const std::string port = std::to_string(service.port);
  // Each location differs from the service's own origin in exactly one part: port, host name or
  // scheme.
  const std::string away[] = {
      "http://127.0.0.1:" + std::to_string(elsewhere.port) + "/register",  // another port
      "http://localhost:" + port + "/register",                            // another host name
      "https://127.0.0.1:" + port + "/register",                           // another scheme
  };
  std::vector<ScriptedReply> replies;
  for (const std::string& location : away) {
    // Three locations times two codes give six refused redirects, each used by one registration.
    for (const int code : {307, 308}) {
      ScriptedReply redirect = jsonReply(code, "{}");
      redirect.location = location;
      replies.push_back(redirect);
    }
  }
  // Within the same server a redirect is still followed, the body sent again.
  ScriptedReply within = jsonReply(307, "{}");
  within.location = "http://127.0.0.1:" + port + "/register/again";
  replies.push_back(within);
  service.replyInTurn("/register", replies);
  service.reply("/register/again", jsonReply(200, "{}"));
  RegistrationLauncher launcher(service.port);
  std::string input;
  // One registration per refused redirect, leaving the last reply, the redirect within the same
  // server, for the registration after choice 4 switches to Swedish.
  for (size_t i = 0; i + 1 < replies.size(); ++i) input += registration("Olle1");
  input += "4\n" + registration("Olle1");
  const std::vector<std::string> answers = launcher.answers(input);
  // Six refused answers, the piece after 4 and the Swedish success make replies.size()+1.
  ASSERT_EQ(answers.size(), replies.size() + 1);
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    EXPECT_EQ(answers[i], questions(true) + noReply[1] + " redirect to another server refused\n")
        << replies[i].location;
  }
  EXPECT_EQ(answers.back(), questions(false) + created(false, "Olle1"));
  // The other server receives nothing, so the password never reaches it.
  EXPECT_TRUE(elsewhere.receivedRequests().empty());
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  // Seven requests to /register plus one to /register/again: replies.size()+1. A refused redirect
  // sends no further request.
  ASSERT_EQ(received.size(), replies.size() + 1);
  EXPECT_EQ(received.back().path, "/register/again");
  EXPECT_EQ(received.back().body, received.front().body);
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "Olle1",)");
}

// ---- the machine identifier ----

TEST(MachineIdentifier, UpperAndLowerCaseGuidGiveOneIdentifier) {
  if (underWine()) GTEST_SKIP() << "Wine's own reg is tested below";
  ScriptedServer service;
  service.reply("/register", jsonReply(409, R"({"error":"name_taken"})"));
  RegistrationLauncher launcher(service.port);
  for (const std::string& guid : {standInGuid, lowerCase(standInGuid)}) {
    launcher.standInReg(regListing("REG_SZ", guid));
    const RunResult result = launcher.run(registration("Ivan1"));
    EXPECT_EQ(result.out.find("stand-in complaint"), std::string::npos);
  }
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, received[1].body);
  EXPECT_NE(received[0].body.find("\"machine\":\"" + identifierOf(standInGuid) + "\""),
            std::string::npos)
      << received[0].body;
  EXPECT_EQ(readFile(launcher.tools / "arguments"),
            "query\nHKLM\\SOFTWARE\\Microsoft\\Cryptography\n/v\nMachineGuid\n");
  EXPECT_EQ(readFile(launcher.tools / "stdin"), "/dev/null\n");
}

// In each case the only text after choice 2 is the failure line: no question is asked and no
// request is sent.
TEST(MachineIdentifier, FailuresEndTheDialogueBeforeAnyQuestion) {
  if (underWine()) GTEST_SKIP() << "a stand-in for reg needs the Linux PATH";
  ScriptedServer service;
  service.reply("/register", jsonReply(200, "{}"));
  RegistrationLauncher launcher(service.port);
  // The text the launcher prints when no reg can be found on PATH.
  const std::string notFound = "\"reg\": executable file not found in PATH";
  const struct {
    const char* name;
    std::string listing;
    int exitCode;
    std::string error;
  } cases[] = {
      {"a value of another type", regListing("REG_BINARY", "9A3F0C2E"), 0, "MachineGuid not found"},
      {"a non-zero exit", regListing("REG_SZ", standInGuid), 1, "exit status 1"},
      {"another exit code", "", 3, "exit status 3"},
  };
  for (const auto& c : cases) {
    launcher.standInReg(c.listing, c.exitCode);
    EXPECT_EQ(launcher.answers("2\n"), std::vector<std::string>{idFailed[1] + " " + c.error + "\n"})
        << c.name;
  }
  std::filesystem::remove(launcher.tools / "reg");
  launcher.settings.english = false;
  EXPECT_EQ(launcher.answers("2\n"), std::vector<std::string>{idFailed[0] + " " + notFound + "\n"});

  // In the folder it was started from, reg is never run, however PATH names that folder.
  std::filesystem::remove(launcher.tools / "arguments");
  // The script goes into the launcher's folder, while tools still holds no reg. In the PATH below,
  // the empty entries from the leading and trailing colons, the ".", and the folder's own path
  // each name that folder, so the planted script is the only reg that could be reached.
  launcher.standInReg(regListing("REG_SZ", standInGuid), 0, launcher.folder / "reg");
  RunOptions fromHere;
  fromHere.environment["PATH"] = ":.:" + launcher.folder.path + ":" + launcher.tools.path + ":";
  EXPECT_EQ(launcher.answers("2\n", fromHere),
            std::vector<std::string>{idFailed[0] + " " + notFound + "\n"});
  // arguments was removed just before the script was planted, so its absence shows the script
  // never ran.
  EXPECT_FALSE(fileExists(launcher.tools / "arguments"));
  EXPECT_TRUE(service.receivedRequests().empty());
}

TEST(MachineIdentifier, OnlyTheFirst64KiBOfRegsOutputAreRead) {
  if (underWine()) GTEST_SKIP() << "a stand-in for reg needs the Linux PATH";
  ScriptedServer service;
  service.reply("/register", jsonReply(409, R"({"error":"name_taken"})"));
  RegistrationLauncher launcher(service.port);
  // A valid listing followed by 1 MiB of 'x' still works, because the value lies within the first
  // 64 KiB.
  launcher.standInReg(regListing("REG_SZ", standInGuid) + std::string(1 << 20, 'x'));
  EXPECT_EQ(launcher.answers(registration("Ivan1")),
            std::vector<std::string>{questions(true) + "That name is taken, choose another.\n"});
  // 65536 spaces fill the first 64 KiB, so the value lies past the read limit and is not found.
  launcher.standInReg(std::string(65536, ' ') + regListing("REG_SZ", standInGuid));
  EXPECT_EQ(launcher.answers("2\n"),
            std::vector<std::string>{idFailed[1] + " MachineGuid not found\n"});
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  // Only the first run got as far as a request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find(identifierOf(standInGuid)), std::string::npos);
}

TEST(MachineIdentifier, ARegThatHangsIsEndedAfter30Seconds) {
  if (underWine()) GTEST_SKIP() << "a stand-in for reg needs the Linux PATH";
  RegistrationLauncher launcher(unusedLoopbackPort());
  // It lists the value and then never ends, nor does the program it leaves running.
  writeFile(launcher.tools / "listing", regListing("REG_SZ", standInGuid));
  // The script prints the listing, starts a background sleep, records its pid in "left", then
  // replaces itself with a second sleep, so neither reg nor the program it started ends by itself.
  writeFile(launcher.tools / "reg", "#!/bin/sh\n/bin/cat '" + launcher.tools / "listing" +
                                        "'\n/bin/sleep 300 &\necho $! > '" +
                                        launcher.tools / "left" + "'\nexec /bin/sleep 300\n");
  std::filesystem::permissions(launcher.tools / "reg", std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.answers("2\n"),
            std::vector<std::string>{idFailed[1] + " did not finish within 30 s\n"});
  const auto took = std::chrono::steady_clock::now() - start;
  // The launcher must wait close to its 30-second limit, but stop well before the sleeps would
  // have ended.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
  const pid_t left = std::atoi(readFile(launcher.tools / "left").c_str());
  ASSERT_GT(left, 0);
  // kill with signal 0 only checks whether the process exists. The loop polls for up to 100 × 20
  // ms, two seconds, for the background sleep to be gone.
  for (int waited = 0; waited < 100 && kill(left, 0) == 0; ++waited) usleep(20000);
  EXPECT_NE(kill(left, 0), 0) << "the program that reg started still runs";
}

TEST(MachineIdentifier, WinesRegIsRunAndOneInTheCurrentFolderIsNot) {
  if (!underWine()) GTEST_SKIP() << "needs Wine's reg";
  ScriptedServer service;
  service.reply("/register", jsonReply(409, R"({"error":"name_taken"})"));
  RegistrationLauncher launcher(service.port);
  // Planted beside the launcher, in the folder it starts in: a program that lists no GUID, and
  // a batch file that would leave a marker.
  const char* probe = std::getenv("EMBERHOLT_PROBE");
  ASSERT_TRUE(probe);
  std::filesystem::copy_file(probe, launcher.folder / "reg.exe");
  writeFile(launcher.folder / "reg.bat",
            "@echo ran> \"" + launcherPath(launcher.folder / "marker") + "\"\r\n");
  EXPECT_EQ(launcher.answers(registration("Karl1")),
            std::vector<std::string>{questions(true) + "That name is taken, choose another.\n"});
  // No marker means the batch file did not run.
  EXPECT_FALSE(fileExists(launcher.folder / "marker"));
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  ASSERT_EQ(received.size(), 1u);
  // The identifier comes from Wine's real GUID, so Wine's own reg was the one that answered.
  EXPECT_EQ(received[0].body, R"({"account":"Karl1","machine":")" + launcher.expectedMachine() +
                                  R"(","password":"secret12"})");
}

// ---- at a console, and against the real service ----

TEST(Registration, PasswordsTypedAtAConsoleAreNotShown) {
  ScriptedServer service;
  service.reply("/register", jsonReply(200, "{}"));
  RegistrationLauncher launcher(service.port);
  // Runs the launcher once with no input.
  launcher.run("");  // places the launcher and its settings
  std::vector<std::string> argv = {launcher.folder / launcherFileName()};
  if (underWine()) {
    argv.insert(argv.begin(), std::getenv("EMBERHOLT_RUNNER"));
  } else {
    argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + launcher.tools.path});
  }
  // Each pair waits for the text on screen and then types the reply; "\r" is Enter at a terminal.
  // The "in the game." pair waits for the success line and types nothing, and the last menu answer
  // is sent after that.
  const TerminalResult result = runInTerminal(argv, {{"> ", "2\r"},
                                                     {namePrompt[1], "Lena1\r"},
                                                     {passwordPrompt[1], "hunter22\r"},
                                                     {againPrompt[1], "hunter22\r"},
                                                     {"in the game.", ""},
                                                     {"> ", "5\r"}});
  ASSERT_TRUE(result.completed) << result.screen;
  // The password never appears on screen, while the name is echoed. Each password prompt is
  // followed only by the newline from Enter.
  EXPECT_EQ(result.screen.find("hunter22"), std::string::npos) << result.screen;
  EXPECT_NE(result.screen.find(namePrompt[1] + "Lena1\n" + passwordPrompt[1] + "\n" +
                               againPrompt[1] + "\n" + created(true, "Lena1")),
            std::string::npos)
      << result.screen;
  const std::vector<ReceivedRequest> received = service.receivedRequests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, R"({"account":"Lena1","machine":")" + launcher.expectedMachine() +
                                  R"(","password":"hunter22"})");
}

TEST(Registration, AgainstTheShardService) {
  ShardService shard;
  ASSERT_GT(shard.port, 0);
  RegistrationLauncher launcher(shard.port);
  const std::vector<std::string> answers =
      launcher.answers(registration("ab") + registration("Mia11", "short") + registration("Mia11") +
                       registration("Nils1") + "4\n" + registration("Nils1"));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], questions(true) + "Invalid account name.\n");
  EXPECT_EQ(answers[1], questions(true) + "Invalid password.\n");
  EXPECT_EQ(answers[2], questions(true) + created(true, "Mia11"));
  EXPECT_EQ(answers[3], questions(true) + "This computer already has an account: Mia11\n");
  EXPECT_EQ(answers[5], questions(false) + "Den har datorn har redan ett konto: Mia11\n");
  EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "Mia11",)");
  const std::string stored = storedAccounts(shard.accounts.path);
  EXPECT_NE(stored.find("\"machine\": \"" + launcher.expectedMachine() + "\""), std::string::npos)
      << stored;
  // The stored accounts hold the machine identifier but never the password as typed.
  EXPECT_EQ(stored.find("secret12"), std::string::npos);
}

// ---- over HTTPS with signed manifests, in a launcher built for them ----

// The shard service's options for HTTPS with one of the test certificates, and for signing with
// the launcher's test key unless told otherwise.
std::vector<std::string> secureOptions(const std::string& certificate, bool signs = true) {
  // A certificate's files are found by its base name plus ".pem" and ".key".
  std::vector<std::string> options{"--tls-cert", testCertificate(certificate + ".pem"), "--tls-key",
                                   testCertificate(certificate + ".key")};
  // The signing key is added only when signs is true, which lets a test run a service that signs
  // nothing.
  if (signs) options.insert(options.end(), {"--sign-key", testSigningKey()});
  return options;
}

// A launcher for the shard service, which serves a changed hues.mul and a new art.mul.
struct SecureShardLauncher {
  // A reference, so the ShardService passed in must outlive this object.
  ShardService& shard;
  RegistrationLauncher launcher;

  explicit SecureShardLauncher(ShardService& service) : shard(service), launcher(service.port) {
    launcher.settings.server = "localhost";
    // The data folder's hues.mul holds "hues", so the service's copy differs and is downloaded;
    // art.mul does not exist in the data folder, so it is new.
    writeFile(shard.root / "hues.mul", "new hues");
    writeFile(shard.root / "art.mul", "art");
  }
  std::vector<std::string> answers(const std::string& input) const {
    // Every run trusts the test certificate authority, so the only certificates refused are those
    // with a fault of their own.
    return launcher.answers(input, trustingTheTestAuthority(RunOptions{}));
  }
  // Checks that hues.mul is unchanged, that no new file, backup or staging file was left, and that
  // no account was saved, neither in the launcher's config nor in the service's storage.
  void expectNothingChanged() const {
    EXPECT_EQ(readFile(launcher.dataFolder() + "/hues.mul"), "hues");
    for (const char* name : {"art.mul", "hues.mul.orig", "hues.mul.tmp", "art.mul.tmp"}) {
      EXPECT_FALSE(fileExists(launcher.dataFolder() + "/" + name)) << name;
    }
    EXPECT_EQ(launcher.savedAccountLine(), R"(  "account": "",)");
    EXPECT_EQ(storedAccounts(shard.accounts.path), "{\n  \"accounts\": []\n}");
  }
};

TEST(SecureService, PatchAndAccountCreationOverHttpsEndToEnd) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  ShardService shard(secureOptions("good"));
  ASSERT_GT(shard.port, 0);
  const SecureShardLauncher secure(shard);
  // Choice 3 patches the game files, and then a registration follows.
  const std::vector<std::string> answers = secure.answers("3\n" + registration("Pia11"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            "Downloading art.mul...\nDownloading hues.mul...\n2 game file(s) updated.\n");
  EXPECT_EQ(answers[1], questions(true) + created(true, "Pia11"));
  const std::string data = secure.launcher.dataFolder();
  EXPECT_EQ(readFile(data + "/hues.mul"), "new hues");
  // The replaced hues.mul is kept as .orig. art.mul gets no backup, because there was no earlier
  // copy to keep.
  EXPECT_EQ(readFile(data + "/hues.mul.orig"), "hues");
  EXPECT_EQ(readFile(data + "/art.mul"), "art");
  EXPECT_EQ(secure.launcher.savedAccountLine(), R"(  "account": "Pia11",)");
  EXPECT_NE(storedAccounts(shard.accounts.path)
                .find("\"machine\": \"" + secure.launcher.expectedMachine() + "\""),
            std::string::npos);
}

TEST(SecureService, AnUnsignedServiceIsRefusedBeforeAnyGameFile) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  ShardService shard(secureOptions("good", false));
  ASSERT_GT(shard.port, 0);
  const SecureShardLauncher secure(shard);
  // The launcher asks for the manifest's signature first and stops at the 404, before fetching any
  // game file.
  EXPECT_EQ(secure.answers("3\n"),
            std::vector<std::string>{"Error: HTTP status 404 for /patch/manifest.json.sig\n"});
  secure.expectNothingChanged();
}

TEST(SecureService, UntrustedCertificatesAreRefusedWithNothingChanged) {
  if (!secureLauncher()) GTEST_SKIP() << "needs a launcher built for HTTPS and signed manifests";
  // Natively the text is curl's, which names the fault; Wine's WinHTTP has one for them all.
  const struct {
    const char* certificate;
    const char* nativeWords;
  } cases[] = {{"wrong-host", "host name"}, {"self-signed", "self-signed"}, {"expired", "expired"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    ShardService shard(secureOptions(c.certificate));
    ASSERT_GT(shard.port, 0);
    const SecureShardLauncher secure(shard);
    const std::vector<std::string> answers = secure.answers("3\n" + registration("Quinn1"));
    ASSERT_EQ(answers.size(), 2u);
    const std::string& patchError = answers[0];
    ASSERT_EQ(patchError.rfind("Error: ", 0), 0u) << patchError;
    // "Error: " is 7 characters and the final newline is 1. For "Error: x\n" of size 9, substr(7,
    // 1) gives "x", and the next line confirms the text really ends with that newline.
    const std::string error = patchError.substr(7, patchError.size() - 8);
    EXPECT_EQ(patchError, "Error: " + error + "\n");
    if (underWine()) {
      EXPECT_EQ(error, "An error occurred in the secure channel support");
    } else {
      EXPECT_NE(error.find(c.nativeWords), std::string::npos) << error;
    }
    // The registration's failure shows the same error text after the two spaces.
    EXPECT_EQ(answers[1], questions(true) + noReply[1] + " " + error + "\n");
    // The check for a newer launcher met the same certificate first, and said so in one line.
    EXPECT_EQ(secure.launcher.startLine,
              selfUpdatingLauncher() ? launcherCheckFailedText + " " + error + "\n" : "");
    secure.expectNothingChanged();
  }
}

}  // namespace
