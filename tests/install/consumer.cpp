// Uses the installed engine as an embedding program would: compresses a file into an archive,
// then expands that archive from memory and checks every byte; then compresses a longer file
// with CompressionThreads = 4 and checks that threads did the work and the archive is the one
// of a single thread. Exit 0 when all is well.
#include <bootleaf/archive/parcel.h>
#include <bootleaf/platform/filesys.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The threads this process runs now, from /proc (0 where there is none).
int ThreadsRunning() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "Threads:" && status >> word) return std::stoi(word);
  return 0;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  auto file = bootleaf::TFileStream::OpenRead(path);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file->Size()));
  file->ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// Compresses input into archive on threads; returns the most threads seen while it ran.
int PackOnThreads(const std::string& input, const std::string& archive, int threads) {
  bootleaf::TParcel writer;
  writer.CompressionMargin = 1;
  writer.CompressionThreads = threads;
  int most = 0;
  writer.OnShowProgress = [&](int32_t&) { most = std::max(most, ThreadsRunning()); };
  writer.CompressArchiveFile(archive, {{input, "long.txt"}}, bootleaf::kMethodLZH5);
  return most;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the consumer\n";
  try {
    {
      auto file = bootleaf::TFileStream::Create(dir + "/input.txt");
      file->WriteBuffer(text.data(), text.size());
    }
    bootleaf::TParcel writer;
    writer.CompressionMargin = 1;
    writer.CompressArchiveFile(dir + "/made.dat", {{dir + "/input.txt", "docs\\input.txt"}},
                               bootleaf::kMethodLZH5);

    std::vector<uint8_t> archive;
    {
      auto file = bootleaf::TFileStream::OpenRead(dir + "/made.dat");
      archive.resize(static_cast<std::size_t>(file->Size()));
      file->ReadBuffer(archive.data(), archive.size());
    }
    bootleaf::TBorrowedStream memory(archive.data(), archive.size());
    bootleaf::TParcel reader;
    reader.SetTargetPath(dir + "/out");
    reader.MakeDirectories = true;
    reader.ExpandArchiveStream(memory);

    auto back = bootleaf::TFileStream::OpenRead(dir + "/out/docs/input.txt");
    std::string got(static_cast<std::size_t>(back->Size()), '\0');
    back->ReadBuffer(got.data(), got.size());
    if (got != text) {
      std::fprintf(stderr, "consumer: the expanded file differs\n");
      return 1;
    }
    std::printf("consumer: %zu bytes packed into %zu and expanded from memory\n", text.size(),
                archive.size());

    std::string long_text;
    for (uint32_t i = 0; long_text.size() < 3000000; ++i)
      long_text += "entry " + std::to_string((i * 2654435761u) % 100003) + " of the long file\n";
    {
      auto file = bootleaf::TFileStream::Create(dir + "/long.txt");
      file->WriteBuffer(long_text.data(), long_text.size());
    }
    PackOnThreads(dir + "/long.txt", dir + "/one.dat", 1);
    const int seen = PackOnThreads(dir + "/long.txt", dir + "/four.dat", 4);
    if (seen < 2) {
      std::fprintf(stderr, "consumer: CompressionThreads = 4 ran on one thread\n");
      return 1;
    }
    if (ReadAll(dir + "/one.dat") != ReadAll(dir + "/four.dat")) {
      std::fprintf(stderr, "consumer: the archive made on threads differs\n");
      return 1;
    }
    std::printf("consumer: %zu bytes packed on up to %d threads, as on one\n", long_text.size(),
                seen);
  } catch (const bootleaf::Exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  return 0;
}
