// A build-host tool: writes the window's picture and the program's icon, as the shared window
// description draws them, to the files the resource script embeds.
//   write_resources PICTURE.bmp ICON.ico
#include <cstdio>
#include <vector>

#include "bootstrap/window_layout.h"

namespace {

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PICTURE.bmp ICON.ico\n", argv[0]);
    return 2;
  }
  if (!WriteFile(argv[1], bootleaf::Form1Picture()) ||
      !WriteFile(argv[2], bootleaf::ApplicationIcon())) {
    std::perror("write_resources");
    return 1;
  }
  return 0;
}
