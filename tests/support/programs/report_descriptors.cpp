// A program for tests of what a started program inherits. Its own start-up is over once main
// runs, so what it lists is what it was given: it writes its open descriptors ("N -> target", one
// a line) to the file named by its first argument ("descriptors.txt" without one), under a
// temporary name first so that a reader sees the whole list or nothing, and ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : "descriptors.txt";
  std::vector<std::string> lines;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return EXIT_FAILURE;
  const int listing = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listing) continue;
    char target[4096];
    const ssize_t size = ::readlinkat(listing, entry->d_name, target, sizeof target);
    lines.push_back(std::string(entry->d_name) + " -> " + (size < 0 ? "?" : std::string(target, size)));
  }
  ::closedir(dir);

  const std::string part = out + ".part";
  {
    std::ofstream file(part);
    for (const auto& line : lines) file << line << '\n';
    if (!file.flush()) return EXIT_FAILURE;
  }
  std::error_code ec;
  std::filesystem::rename(part, out, ec);
  return ec ? EXIT_FAILURE : EXIT_SUCCESS;
}
