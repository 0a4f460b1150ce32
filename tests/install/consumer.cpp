// Uses the installed engine as an embedding program would: compresses a file into an archive,
// then expands that archive from memory and checks every byte. Exit 0 when all is well.
#include <bootleaf/archive/parcel.h>
#include <bootleaf/platform/filesys.h>

#include <cstdio>
#include <string>
#include <vector>

// Returns 2 for a wrong argument count and 1 for an engine exception or a difference in the data.
// DIR has to exist, as the input file is created directly in it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string text;
  // The line number repeats every 37 lines, which gives the compressor long matches to find.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the consumer\n";
  try {
    {
      // The inner block destroys the stream before the archive writer opens the same file.
      auto file = bootleaf::TFileStream::Create(dir + "/input.txt");
      file->WriteBuffer(text.data(), text.size());
    }
    bootleaf::TParcel writer;
    writer.CompressionMargin = 1;
    // Each pair names the file on disk and the name stored for it. The backslash in the stored
    // name becomes a directory level on expansion, hence out/docs/input.txt below.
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
    // Nothing here creates out/docs, so the reader has to.
    reader.MakeDirectories = true;
    reader.ExpandArchiveStream(memory);

    auto back = bootleaf::TFileStream::OpenRead(dir + "/out/docs/input.txt");
    std::string got(static_cast<std::size_t>(back->Size()), '\0');
    back->ReadBuffer(got.data(), got.size());
    // Compares length and content together.
    if (got != text) {
      std::fprintf(stderr, "consumer: the expanded file differs\n");
      return 1;
    }
    std::printf("consumer: %zu bytes packed into %zu and expanded from memory\n", text.size(),
                archive.size());
  } catch (const bootleaf::Exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  return 0;
}
