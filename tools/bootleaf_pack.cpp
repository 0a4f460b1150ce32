// bootleaf-pack: turns a setup program's files into one self-extracting executable, and shows or
// carves what an existing one carries without running it.
//
//   bootleaf-pack -o OUT [--stub FILE] --texts TEXTS.ini [--archive FILE | --files FILE...
//                 [-m METHOD]] [--data FILE]
//   bootleaf-pack --info EXE
//   bootleaf-pack --carve EXE DIR
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "archive/format.h"
#include "tools/bootleaf_pack_lib.h"

namespace {

using bootleaf::pack::EPackError;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EPackError("cannot read '" + path + "'");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stub built beside the packer.
std::string DefaultStub() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "bootleaf";
  std::string self(buffer, static_cast<std::size_t>(n));
  const auto slash = self.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/bootleaf";
}

uint8_t MethodNumber(const std::string& text) {
  for (uint8_t i = 0; i < bootleaf::kMethodIds.size(); ++i) {
    if (i == bootleaf::kMethodCustom) continue;  // needs a handler the packer does not have
    if (text == std::to_string(i) || text == bootleaf::kMethodIds[i]) return i;
  }
  throw EPackError("unknown method '" + text + "' (use 0 NON, 1 RLE, 2 LZH or 4 LH5)");
}

class TTempDir {
 public:
  TTempDir() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/bootleaf-pack-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) throw EPackError("cannot make a temporary directory");
  }
  ~TTempDir() {
    ::unlink((path_ + "/archive.dat").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Builds a self-extracting setup program from a stub, an archive, a data file and ten "
      "texts, or shows and carves what one carries without running it.",
      "bootleaf-pack"};
  std::string output, stub, texts, archive, data, method = "2", info;
  std::vector<std::string> files, carve;
  auto* output_option = app.add_option("-o,--output", output, "The installer to write");
  app.add_option("--stub", stub, "The program image (default: bootleaf beside this tool)")
      ->check(CLI::ExistingFile);
  auto* texts_option =
      app.add_option("--texts", texts,
                     "Name=value lines: CancelCaption, IntroText, NeedWin32Text, SpareText, "
                     "ExpandErrorText, BusyText, LaunchErrorText, WindowCaption (and "
                     "ArchiveSizeText, DataSizeText to override the computed sizes)")
          ->check(CLI::ExistingFile);
  auto* archive_option = app.add_option("--archive", archive, "A ready archive, carved as wox.dat")
                             ->check(CLI::ExistingFile);
  auto* files_option =
      app.add_option("--files", files, "Files to put into a new archive under their own names")
          ->check(CLI::ExistingFile);
  auto* method_option =
      app.add_option("-m,--method", method, "Method for --files: 0 NON, 1 RLE, 2 LZH, 4 LH5")
          ->capture_default_str();
  int jobs = 0;  // 0: as many as the hardware runs
  auto* jobs_option =
      app.add_option("-j,--jobs", jobs, "Threads that find matches for --files (default: all)")
          ->check(CLI::PositiveNumber);
  app.add_option("--data", data, "The data part, carved unchanged as zdata1.dsk")
      ->check(CLI::ExistingFile);
  auto* info_option =
      app.add_option("--info", info, "Show what an installer carries")->check(CLI::ExistingFile);
  auto* carve_option =
      app.add_option("--carve", carve, "EXE DIR: write wox.dat and zdata1.dsk")->expected(2);
  archive_option->excludes(files_option);
  method_option->needs(files_option);
  jobs_option->needs(files_option);
  output_option->needs(texts_option);
  output_option->excludes(info_option)->excludes(carve_option);
  info_option->excludes(carve_option);
  app.footer("\nExit status: 0 success, 1 failure (one line naming the cause), 2 usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (!info.empty()) {
      bootleaf::TMemoryStream file;
      const std::string bytes = ReadText(info);
      file.Bytes().assign(bytes.begin(), bytes.end());
      std::cout << bootleaf::pack::DescribeInstaller(file);
      return 0;
    }
    if (!carve.empty()) {
      bootleaf::TMemoryStream file;
      const std::string bytes = ReadText(carve[0]);
      file.Bytes().assign(bytes.begin(), bytes.end());
      bootleaf::pack::CarveInstaller(file, carve[1]);
      std::cout << "wrote " << carve[1] << "/wox.dat and " << carve[1] << "/zdata1.dsk\n";
      return 0;
    }
    if (output.empty()) {
      std::cerr << app.help();
      return 2;
    }
    if (archive.empty() && files.empty()) throw EPackError("give --archive or --files");

    bootleaf::pack::TPackInput input;
    input.stub_path = stub.empty() ? DefaultStub() : stub;
    input.data_path = data;
    input.texts = bootleaf::pack::ParseTexts(ReadText(texts), texts);
    if (!files.empty()) {
      TTempDir work;
      input.archive_path = work.Path() + "/archive.dat";
      const int threads =
          jobs > 0 ? jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
      bootleaf::pack::BuildArchive(files, MethodNumber(method), input.archive_path, threads);
      bootleaf::pack::WriteInstaller(input, output);
    } else {
      input.archive_path = archive;
      bootleaf::pack::WriteInstaller(input, output);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bootleaf-pack: " << e.what() << "\n";
    return 1;
  }
}
