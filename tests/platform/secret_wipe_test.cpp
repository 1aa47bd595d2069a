// Whether memory that the launcher hands back while sending a password still holds it. This test
// program's operator delete looks into every block before it is freed, while a test watches for a
// secret; blocks freed by the C libraries underneath (curl, WinHTTP) are out of its sight.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "accounts/registration.h"
#include "platform/http.h"

namespace {

std::atomic<bool> watching{false};
std::string_view watchedSecret;
std::atomic<int> blocksWithTheSecret{0};

size_t blockSize(void* block) {
#ifdef _WIN32
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

void inspect(void* block, size_t size) {
  if (!watching || !block) return;
  if (std::string_view(static_cast<const char*>(block), size).find(watchedSecret) !=
      std::string_view::npos) {
    ++blocksWithTheSecret;
  }
}

// Counts the freed blocks that held the secret while the watch lasts.
struct SecretWatch {
  explicit SecretWatch(std::string_view secret) {
    watchedSecret = secret;
    blocksWithTheSecret = 0;
    watching = true;
  }
  ~SecretWatch() { watching = false; }
  int leftBehind() const { return blocksWithTheSecret; }
};

}  // namespace

void* operator new(size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  if (block) inspect(block, blockSize(block));
  std::free(block);
}
void operator delete(void* block, size_t size) noexcept {
  inspect(block, size);
  std::free(block);
}

namespace {

// Longer than any text kept inside a string object, so that every copy of it is a block.
constexpr char secret[] = "hunter22-a-password-long-enough";

TEST(SecretWipe, MakingTheRegistrationBodyLeavesNoCopyBehind) {
  const std::string account = "Alice1";
  const std::string machine(64, 'f');
  const std::string password = secret;
  std::string body;
  {
    SecretWatch watch(secret);
    body = registrationBody(account, machine, password);
    EXPECT_EQ(watch.leftBehind(), 0);
  }
  EXPECT_NE(body.find(secret), std::string::npos);
}

TEST(SecretWipe, SendingABodyLeavesNoCopyBehindAfterRedirects) {
  const char* server = std::getenv("EMBERHOLT_TEST_SERVER");
  if (!server || !*server) GTEST_SKIP() << "no local test server";
  // A 307 sends the body again, a 303 drops it; the last reply has no body to hold it either.
  for (const char* code : {"307", "303"}) {
    HttpRequest request;
    request.method = "POST";
    request.url =
        std::string(server) + "/test/redirect-to?code=" + code + "&location=%2Ftest%2Fstatus%2F204";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string("{\"password\":\"") + secret + "\"}";
    request.sameOriginRedirectsOnly = true;
    SecretWatch watch(secret);
    const Result<HttpWholeReply> reply = httpFetch(request);
    ASSERT_TRUE(reply.ok()) << reply.error->message;
    EXPECT_EQ(reply.value.status, 204) << code;
    EXPECT_EQ(watch.leftBehind(), 0) << code;
  }
}

}  // namespace
