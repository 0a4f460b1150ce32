// bootleaf-pack: turns a setup program's files into one self-extracting executable, and shows or
// carves what an existing one carries without running it.
//
//   bootleaf-pack -o OUT [--stub FILE] --texts TEXTS.ini [--archive FILE | --files FILE... [-r]
//                 [-m METHOD]] [--data FILE] [--force] [-q]
//   bootleaf-pack --info EXE
//   bootleaf-pack --carve EXE DIR
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

#include "archive/format.h"
#include "archive/threaded_compress.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/filesys.h"
#include "tools/bootleaf_pack_lib.h"
#include "tools/jobs.h"
#include "tools/source_date.h"
#include "tools/terminal.h"
#include "tools/version.h"

namespace {

using bootleaf::pack::EPackError;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Options named as a user reads them: the placeholder only, never the parser's own type names
// ("TEXT:FILE", "TEXT x 2"), and the default in brackets.
class TFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_type_size() == 0) return "";
    std::string name = opt->get_type_name();
    name = name.substr(0, name.find(':'));  // a check's description follows a ':'
    std::string out = " " + name;
    if (!opt->get_default_str().empty()) out += " [" + opt->get_default_str() + "]";
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    return out;
  }
};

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

// A method by number or name, in any letter case. Empty when it is not one the packer writes:
// stored entries (0) carry no sum the installer tests, custom ones (3) need a handler.
// The packer stores no entry unchecked, so the stored method is not one of its methods.
std::optional<uint8_t> MethodNumber(const std::string& text) {
  const std::optional<uint8_t> method = bootleaf::MethodFromName(text);
  if (method == bootleaf::kMethodStored) return std::nullopt;
  return method;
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

// Messages name files and entries as they are: escaped here, where they meet the terminal, as
// parcel escapes them, so that no byte of a name can act on it.
int Usage(const std::string& message) {
  std::cerr << "bootleaf-pack: " << bootleaf::Escaped(message)
            << "\nRun with --help for more information.\n";
  return kExitUsage;
}

void Warn(const std::string& text) {
  std::cerr << "bootleaf-pack: warning: " << bootleaf::Escaped(text) << "\n";
}

void Fail(const std::string& text) {
  std::cerr << "bootleaf-pack: " << bootleaf::Escaped(text) << "\n";
}

bootleaf::TMemoryStream ReadInstallerFile(const std::string& path) {
  bootleaf::TMemoryStream file;
  const std::string bytes = ReadText(path);
  file.Bytes().assign(bytes.begin(), bytes.end());
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Builds a self-extracting setup program from a stub, an archive, a data file and ten "
      "texts, or shows and carves what one carries without running it.",
      "bootleaf-pack"};
  app.formatter(std::make_shared<TFormatter>());
  app.set_version_flag("--version", std::string("bootleaf-pack ") + bootleaf::kBootleafVersion,
                       "Print the version and exit");
  std::string output, stub, texts, archive, data, method = "LZH", info;
  std::vector<std::string> files, carve;
  bool recursive = false, force = false, quiet = false;
  auto* output_option =
      app.add_option("-o,--output", output, "The installer to write")->type_name("FILE");
  app.add_option("--stub", stub, "The program image (default: bootleaf beside this tool)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  auto* texts_option =
      app.add_option("--texts", texts,
                     "Name=value lines: CancelCaption, IntroText, NeedWin32Text, SpareText, "
                     "ExpandErrorText, BusyText, LaunchErrorText, WindowCaption (and "
                     "ArchiveSizeText, DataSizeText to override the computed sizes)")
          ->type_name("FILE")
          ->check(CLI::ExistingFile);
  auto* archive_option = app.add_option("--archive", archive,
                                        "A ready archive, carved as wox.dat; it is read and "
                                        "every entry tested first")
                             ->type_name("FILE")
                             ->check(CLI::ExistingFile);
  auto* files_option =
      app.add_option("--files", files,
                     "Files to put into a new archive, each stored under its path as given "
                     "(relative, as parcel a stores it: src/docs/manual.txt is stored as "
                     "src\\docs\\manual.txt, so run from the files' directory)")
          ->type_name("FILE");
  auto* recursive_option =
      app.add_flag("-r,--recursive", recursive, "With --files: pack the files below directories");
  auto* method_option =
      app.add_option("-m,--method", method,
                     "Method for --files: RLE (1), LZH (2) or LH5 (4), in any letter case; an "
                     "entry that does not shrink is kept as RLE, so every entry is checked")
          ->type_name("METHOD")
          ->capture_default_str();
  int jobs = 0;  // 0: as many as the hardware runs
  auto* jobs_option = bootleaf::AddJobsOption(
      app, jobs, "Threads that compress --files (default: the CPUs it may use, at most 8)");
  app.add_option("--data", data,
                 "The data part, carved unchanged as zdata1.dsk (it has no "
                 "checksum)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  app.add_flag("--force", force,
               "Write the installer despite mistakes (they become warnings); --carve: replace "
               "existing files");
  app.add_flag("-q,--quiet", quiet, "No progress bar and no summary; warnings and errors only");
  auto* info_option = app.add_option("--info", info, "Show what an installer carries")
                          ->type_name("EXE")
                          ->check(CLI::ExistingFile);
  auto* carve_option = app.add_option("--carve", carve,
                                      "Write the installer's wox.dat and zdata1.dsk into DIR "
                                      "(made when missing)")
                           ->type_name("EXE DIR")
                           ->expected(2);
  archive_option->excludes(files_option);
  method_option->needs(files_option);
  recursive_option->needs(files_option);
  jobs_option->needs(files_option);
  output_option->needs(texts_option);
  output_option->excludes(info_option)->excludes(carve_option);
  info_option->excludes(carve_option);
  app.footer(
      "\nSOURCE_DATE_EPOCH (seconds since 1970, UTC), when set, gives every entry that date "
      "and time, so the same files make the same installer byte for byte.\n"
      "Exit status: 0 success, 1 failure (one line naming the cause), 2 usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // The parser's own wording ("At least 2 required but received 1") names no placeholder.
    const std::string what = e.what();
    const CLI::Option* opt = app.get_option_no_throw(what.substr(0, what.find(':')));
    if (opt == nullptr) return Usage(what);
    return Usage(opt->get_name() + " takes " + opt->get_type_name());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return Usage(e.what());
  }

  bootleaf::RemoveNewFilesOnInterrupt();
  const std::optional<uint8_t> method_number = MethodNumber(method);
  if (!method_number)
    return Usage("unknown method '" + method +
                 "' (RLE, LZH or LH5; the packer stores no entry "
                 "unchecked)");

  try {
    if (!info.empty()) {
      bootleaf::TMemoryStream file = ReadInstallerFile(info);
      std::cout << bootleaf::pack::DescribeInstaller(file);
      if (!bootleaf::pack::ReadInstaller(file).trailer.Valid())
        throw EPackError("'" + info + "' carries no payload");
      return 0;
    }
    if (!carve.empty()) {
      bootleaf::TMemoryStream file = ReadInstallerFile(carve[0]);
      bootleaf::pack::CarveInstaller(file, carve[1], force);
      if (!quiet)
        std::cout << "wrote " << bootleaf::Escaped(carve[1]) << "/wox.dat and "
                  << bootleaf::Escaped(carve[1]) << "/zdata1.dsk\n";
      return 0;
    }
    if (output.empty()) {
      std::cerr << app.help();
      return kExitUsage;
    }
    if (archive.empty() && files.empty()) throw EPackError("give --archive or --files");

    bootleaf::pack::TPackInput input;
    if (stub.empty()) {
      input.stub_path = DefaultStub();
      struct stat st {};
      if (::stat(input.stub_path.c_str(), &st) != 0)
        throw EPackError("no stub at '" + input.stub_path +
                         "' (the bootleaf built beside bootleaf-pack); --stub names another");
    } else {
      input.stub_path = stub;
    }
    input.data_path = data;
    input.texts = bootleaf::pack::ParseTexts(ReadText(texts), texts);
    const bootleaf::pack::TStubKind stub_kind = bootleaf::pack::StubKind(input.stub_path);

    TTempDir work;
    std::vector<std::string> names;
    bool names_known = true;
    std::vector<bootleaf::pack::TFinding> findings;
    std::vector<bootleaf::pack::TPackFile> pack_files;
    if (!files.empty()) {
      std::vector<std::string> notes;
      pack_files = bootleaf::pack::CollectFiles(files, recursive, notes);
      for (const std::string& note : notes) Warn(note);
      for (const auto& f : pack_files) names.push_back(f.stored_name);
    } else {
      try {
        names = bootleaf::pack::VerifyArchive(archive);
      } catch (const EPackError& e) {
        findings.push_back({true, e.Message()});
        names_known = false;
      }
    }
    for (auto& finding :
         bootleaf::pack::CheckInstaller(input, output, stub_kind, names_known ? &names : nullptr))
      findings.push_back(std::move(finding));
    bool fatal = false;
    for (const auto& finding : findings) {
      if (finding.mistake && !force) {
        Fail(finding.text);
        fatal = true;
      } else {
        Warn(finding.text);
      }
    }
    if (fatal) return kExitFailure;

    if (!files.empty()) {
      bootleaf::TConsole console(quiet);
      bootleaf::pack::TBuildOptions options;
      options.method = *method_number;
      options.fixed_date_time = bootleaf::SourceDateEpoch();
      options.threads = bootleaf::CompressionThreadsFor(jobs);
      options.progress = [&](const std::string& name, int percent) {
        console.Progress(bootleaf::Escaped(name), percent);
      };
      input.archive_path = work.Path() + "/archive.dat";
      try {
        bootleaf::pack::BuildArchive(pack_files, options, input.archive_path);
      } catch (...) {
        console.EndProgress();
        throw;
      }
      console.EndProgress();
      bootleaf::pack::WriteInstaller(input, output);
    } else {
      input.archive_path = archive;
      bootleaf::pack::WriteInstaller(input, output);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    // Every failure ends here, so that the files not yet committed are removed on the way.
    Fail(bootleaf::EOutOfMemory().what());
    return kExitFailure;
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
}
