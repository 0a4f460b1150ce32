// Uses the installed engine as an embedding program would: writes an archive of a file and of
// bytes in memory, reads its entries back into memory with a progress handler, expands it from
// memory into files, and checks every byte; then compresses a longer file with
// CompressionThreads = 4 and checks that threads did the work and the archive is the one of a
// single thread. Exit 0 when all is well.
#include <bootleaf/bootleaf.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  auto file = bootleaf::TFileStream::OpenRead(path);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file->Size()));
  file->ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// The threads this process runs now, from /proc (0 where there is none).
int ThreadsRunning() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "Threads:" && status >> word) return std::stoi(word);
  return 0;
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

int Fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string text;
  for (int i = 0; i < 4000; ++i)
    text += "line " + std::to_string(i * 7919 % 1013) + " of the consumer\n";
  std::vector<uint8_t> memory(64, 0);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * i);
  try {
    {
      auto file = bootleaf::TFileStream::Create(dir + "/input.txt");
      file->WriteBuffer(text.data(), text.size());
    }
    // One entry from a file, one from bytes in memory.
    bootleaf::TParcel writer;
    writer.CompressionMargin = 1;
    writer.CompressArchiveFile(dir + "/made.dat",
                               {{dir + "/input.txt", "docs\\input.txt"},
                                bootleaf::TArchiveItem::FromBytes("table.bin", memory)},
                               bootleaf::kMethodLZH5);
    const std::vector<uint8_t> archive = ReadFile(dir + "/made.dat");

    // Entry by entry into memory; the handler hears of every block of stored data read.
    bootleaf::TBorrowedStream source(archive.data(), archive.size());
    bootleaf::TParcel parcel;
    int calls = 0;
    int32_t last = -1;
    parcel.OnShowProgress = [&](int32_t& percent) {
      ++calls;
      last = percent;
    };
    bootleaf::TArchiveReader reader(parcel, source);
    std::vector<std::vector<uint8_t>> read;
    while (reader.Next()) {
      const bootleaf::TEntryInfo& entry = reader.Entry();
      std::printf("consumer: %-16s %6d bytes, %6d stored, %s, %s, attributes %02X\n",
                  entry.name.c_str(), entry.expanded_size, entry.stored_size,
                  bootleaf::kMethodIds[entry.method],
                  bootleaf::FormatDosDateTime(static_cast<uint16_t>(entry.dos_date_time >> 16),
                                              static_cast<uint16_t>(entry.dos_date_time))
                      .c_str(),
                  entry.attributes);
      read.push_back(reader.ReadAll());
    }
    if (read.size() != 2) return Fail("the archive does not hold two entries");
    if (read[0] != std::vector<uint8_t>(text.begin(), text.end()))
      return Fail("the file's entry read into memory differs");
    if (read[1] != memory) return Fail("the memory entry read back differs");
    if (calls < 2 || last != 100) return Fail("the progress handler was not called per block");

    // The whole archive from memory into files.
    source.SetPosition(0);
    bootleaf::TParcel expander;
    expander.SetTargetPath(dir + "/out");
    expander.MakeDirectories = true;
    expander.ExpandArchiveStream(source);
    if (ReadFile(dir + "/out/docs/input.txt") != read[0]) return Fail("the expanded file differs");
    std::printf(
        "consumer: %zu bytes packed into %zu, read back with %d progress calls and "
        "expanded from memory\n",
        text.size() + memory.size(), archive.size(), calls);

    std::string long_text;
    for (uint32_t i = 0; long_text.size() < 3000000; ++i)
      long_text += "entry " + std::to_string((i * 2654435761u) % 100003) + " of the long file\n";
    {
      auto file = bootleaf::TFileStream::Create(dir + "/long.txt");
      file->WriteBuffer(long_text.data(), long_text.size());
    }
    PackOnThreads(dir + "/long.txt", dir + "/one.dat", 1);
    const int seen = PackOnThreads(dir + "/long.txt", dir + "/four.dat", 4);
    if (seen < 2) return Fail("CompressionThreads = 4 ran on one thread");
    if (ReadFile(dir + "/one.dat") != ReadFile(dir + "/four.dat"))
      return Fail("the archive made on threads differs");
    std::printf("consumer: %zu bytes packed on up to %d threads, as on one\n", long_text.size(),
                seen);
  } catch (const bootleaf::Exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  return 0;
}
