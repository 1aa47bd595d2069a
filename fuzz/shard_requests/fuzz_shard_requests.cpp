// The shard service's routes, driven in-process on a cpp-httplib server as the tests' server
// serves them: the input is the raw bytes that a client sends on one connection, handed to the
// same routes as the service's own, test routes included. No request may crash the service, and
// no route may throw. The service's own front end (libmicrohttpd) is tried by the attack tests.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <httplib.h>

#include "accounts.h"
#include "fuzz_support.h"
#include "service_setup.h"
#include "service_stop.h"
#include "test_routes.h"

namespace {

// One connection's bytes; what the service answers is discarded.
class InputStream : public httplib::Stream {
 public:
  InputStream(std::string_view input, std::string address)
      : rest(input), peer(std::move(address)) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* buffer, size_t size) override {
    const size_t taken = std::min(size, rest.size());
    rest.copy(buffer, taken);
    rest.remove_prefix(taken);
    return static_cast<ssize_t>(taken);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer;
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 2594;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool exhausted() const { return rest.empty(); }

 private:
  std::string_view rest;
  std::string peer;
};

// The library keeps its request loop to itself; its one step is open to a derived server.
class InProcessServer : public httplib::Server {
 public:
  // The library streams a reply body only while the server has a listening socket; an unbound
  // one serves, and nothing ever connects to it.
  InProcessServer() { svr_sock_ = ::socket(AF_INET, SOCK_STREAM, 0); }

  bool handle(InputStream& stream, bool last) {
    bool closed = false;
    return process_request(stream, last, closed, [](httplib::Request&) {}) && !closed;
  }
};

constexpr int requestsPerInput = 4;

InProcessServer* server = nullptr;
unsigned inputNumber = 0;

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path scratch = scratchFolder("shard");
  const std::filesystem::path root = scratch / "patch";
  std::filesystem::create_directories(root);
  writeFile(root / "hues.mul", std::string(3000, 'h'));
  writeFile(root / "map0.mul", "map");
  writeFile(root / "empty.mul", "");
  if (Status error = openAccountStore((scratch / "accounts").string()); !error.ok()) {
    propertyBroken("the account store opens", error->message);
  }
  // A few attempts per address, and addresses that take turns, so that both the limit and the
  // checks behind it are reached.
  setAttemptLimit(3, std::chrono::seconds(1));
  // Waiting routes answer at once.
  requestStop();
  server = new InProcessServer;
  server->set_payload_max_length(1 << 20);
  installRoutes(serviceRoutes({root.string(), {"map0.mul"}, nullptr}), *server);
  addTestRoutes(*server);
  addProxyRoute(*server);
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response&, std::exception_ptr thrown) {
        std::string what = "(not a std::exception)";
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        propertyBroken("no route throws", req.method + " " + req.target + ": " + what);
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputStream stream(inputText(data, size), "10.0.0." + std::to_string(++inputNumber % 8));
  for (int request = 1; request <= requestsPerInput; ++request) {
    const bool last = request == requestsPerInput;
    if (!server->handle(stream, last) || stream.exhausted()) break;
  }
  return 0;
}
