// A program that only carries the launcher's resources, built with unusual settings: a
// four-part version and names outside ASCII.
int main() {
  return 0;
}
