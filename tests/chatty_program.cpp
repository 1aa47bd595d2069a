// Stand-in for a program run for its output, for the tests of the limits on such runs, in both
// builds. Usage: chatty_program BYTES SECONDS CODE [close]: writes BYTES bytes to standard
// output, closes it when "close" is given, waits SECONDS seconds and ends with exit code CODE.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string chunk(4096, 'x');
  for (long long left = std::atoll(argv[1]); left > 0;) {
    const size_t size = static_cast<size_t>(std::min<long long>(left, 4096));
    if (std::fwrite(chunk.data(), 1, size, stdout) != size) break;
    left -= static_cast<long long>(size);
  }
  std::fflush(stdout);
  if (argc > 4 && std::string(argv[4]) == "close") std::fclose(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  return std::atoi(argv[3]);
}
