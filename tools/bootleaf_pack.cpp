// bootleaf-pack: turns a setup program's files into one self-extracting executable, and shows or
// carves what an existing one carries without running it.
//
//   bootleaf-pack -o OUT [--stub FILE] --texts TEXTS.ini [--archive FILE | [-C DIR] --files
//                 FILE... [-r] [-m METHOD] [-j N]] [--data FILE] [--no-terminal] [--force] [-q]
//   bootleaf-pack --info EXE
//   bootleaf-pack --check EXE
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

// Both values are promised in the --help footer, so scripts may depend on them. 1 stands for a run
// that failed, 2 for a command line that could not be used.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Options named as a user reads them: the placeholder only, never the parser's own type names
// ("TEXT:FILE", "TEXT x 2"), and the default in brackets.
class TFormatter : public CLI::Formatter {
 public:
  // Builds the part after the option's name. A flag has type size 0 and shows nothing more,
  // --method shows " METHOD [LZH]", and --files shows " FILE ...".
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_type_size() == 0) return "";
    std::string name = opt->get_type_name();
    name = name.substr(0, name.find(':'));  // a check's description follows a ':'
    std::string out = " " + name;
    if (!opt->get_default_str().empty()) out += " [" + opt->get_default_str() + "]";
    // Only an option bound to an unbounded list has this maximum. --carve also fills a vector but
    // expects exactly two values, so it gets no dots.
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    return out;
  }
};

// Reads the bytes unchanged. Binary mode matters because installers pass through here as well as
// text files. For an empty file the insertion sets the fail bit of s, yet s.str() still returns an
// empty string.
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
  // readlink writes no terminating zero, so the string below is built from the returned length. A
  // packer at /opt/bin/bootleaf-pack yields /opt/bin/bootleaf; when the link cannot be read, the
  // name is looked up in the current directory.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "bootleaf";
  std::string self(buffer, static_cast<std::size_t>(n));
  const auto slash = self.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/bootleaf";
}

// A method the packer writes, by number or name in any letter case; empty for another. Stored
// entries (0) carry no sum the installer tests and custom ones (3) need a handler, so the packer
// stores no entry unchecked.
std::optional<uint8_t> PackMethod(const std::string& text) {
  // An unrecognised text gives an empty optional. It equals neither of the refused methods, so it
  // falls through and is returned empty as well.
  const std::optional<uint8_t> method = bootleaf::ParseMethod(text);
  if (method == bootleaf::kMethodStored || method == bootleaf::kMethodCustom) return std::nullopt;
  return method;
}

// Holds the archive built from --files until it has been copied into the installer. The destructor
// runs on a normal return and on a caught exception alike, so Pack needs no cleanup code.
class TTempDir {
 public:
  TTempDir() {
    const char* base = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over for /tmp. mkdtemp replaces the six X characters
    // inside path_ itself, so path_ names the real directory only after that call has succeeded.
    path_ = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/bootleaf-pack-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) throw EPackError("cannot make a temporary directory");
  }
  // rmdir removes only an empty directory, so the archive has to go first. The file name must stay
  // the same as the one Pack appends to Path(); a file under another name would keep the directory
  // alive.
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
  // Prints the message and hands back the exit status, so that main can return the call's result
  // directly.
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

// Loads the whole installer into memory. The reading functions jump from the trailer at the end
// back to the texts and parts, which a seekable stream allows.
bootleaf::TMemoryStream ReadInstallerFile(const std::string& path) {
  bootleaf::TMemoryStream file;
  const std::string bytes = ReadText(path);
  file.Bytes().assign(bytes.begin(), bytes.end());
  return file;
}

// AddOptions binds the parser to these members by reference, so the object must outlive the parse.
// An empty string or vector means the option was not given, and main picks the mode by that test.
struct TOptions {
  std::string output, stub, texts, archive, data, method = "LZH", info, check, directory;
  std::vector<std::string> files, carve;
  bool recursive = false, force = false, quiet = false, no_terminal = false;
  int jobs = 0;  // 0: as many as the hardware runs
};

int ShowInfo(const TOptions& o) {
  bootleaf::TMemoryStream file = ReadInstallerFile(o.info);
  // The description is printed before the validity test, so a file without a payload still shows
  // its length and trailer bytes. The error that follows then gives the run exit status 1.
  std::cout << bootleaf::pack::DescribeInstaller(file);
  if (!bootleaf::pack::ReadInstaller(file).trailer.Valid())
    throw EPackError("'" + o.info + "' carries no payload");
  return 0;
}

int CheckInstallerFile(const TOptions& o) {
  bootleaf::TMemoryStream file = ReadInstallerFile(o.check);
  const bootleaf::pack::TPayloadCheck check = bootleaf::pack::CheckPayload(file);
  // Damage is reported on the error stream even with --quiet, which silences only the OK line
  // below.
  if (!check.damage.empty()) {
    Fail("'" + o.check + "' is damaged: " + check.damage);
    return kExitFailure;
  }
  if (!o.quiet)
    std::cout << bootleaf::Escaped(o.check) << ": OK, " << check.entries
              << (check.entries == 1 ? " entry" : " entries") << " tested (archive "
              << check.archive_size << " bytes, data " << check.data_size << " bytes)\n";
  return 0;
}

int Carve(const TOptions& o) {
  // The parser accepts --carve only with two values, so element 0 (the installer) and element 1
  // (the directory) both exist once the vector is not empty.
  bootleaf::TMemoryStream file = ReadInstallerFile(o.carve[0]);
  bootleaf::pack::CarveInstaller(file, o.carve[1], o.force);
  if (!o.quiet)
    std::cout << "wrote " << bootleaf::Escaped(o.carve[1]) << "/wox.dat and "
              << bootleaf::Escaped(o.carve[1]) << "/zdata1.dsk\n";
  return 0;
}

// The packer's findings: mistakes end the run unless forced, the rest are warnings.
bool ReportFindings(const std::vector<bootleaf::pack::TFinding>& findings, bool force) {
  // The loop goes on after a fatal finding, so one run shows the user all mistakes and warnings.
  // With force a mistake is printed as a warning and does not count.
  bool fatal = false;
  for (const auto& finding : findings) {
    if (finding.mistake && !force) {
      Fail(finding.text);
      fatal = true;
    } else {
      Warn(finding.text);
    }
  }
  return !fatal;
}

// Works from cheap checks to costly work: the stub, texts and names are examined and the findings
// reported before anything is compressed or the output is created.
int Pack(const TOptions& o, uint8_t method) {
  // The parser forbids --archive together with --files but cannot demand one of them, so the case
  // of neither is caught here.
  if (o.archive.empty() && o.files.empty()) throw EPackError("give --archive or --files");
  bootleaf::pack::TPackInput input;
  if (o.stub.empty()) {
    input.stub_path = DefaultStub();
    // The parser's existence check runs only on a --stub the user gave, so the default path needs
    // its own test. It also allows a message that mentions --stub.
    struct stat st {};
    if (::stat(input.stub_path.c_str(), &st) != 0)
      throw EPackError("no stub at '" + input.stub_path +
                       "' (the bootleaf built beside bootleaf-pack); --stub names another");
  } else {
    input.stub_path = o.stub;
  }
  input.data_path = o.data;
  input.no_terminal = o.no_terminal;
  input.texts = bootleaf::pack::ParseTexts(ReadText(o.texts), o.texts);
  const bootleaf::pack::TStubKind stub_kind = bootleaf::pack::StubKind(input.stub_path);

  std::vector<std::string> names;
  // Becomes false when a ready archive cannot be verified. CheckInstaller then gets a null pointer
  // and skips its tests on entry names, which would otherwise judge an incomplete list.
  bool names_known = true;
  std::vector<bootleaf::pack::TFinding> findings;
  std::vector<bootleaf::pack::TPackFile> pack_files;
  if (!o.files.empty()) {
    std::vector<std::string> notes;
    pack_files = bootleaf::pack::CollectFiles(o.files, o.recursive, notes, o.directory);
    for (const std::string& note : notes) Warn(note);
    for (const auto& f : pack_files) names.push_back(f.stored_name);
  } else {
    try {
      names = bootleaf::pack::VerifyArchive(o.archive);
    } catch (const EPackError& e) {
      // A damaged archive is recorded as a mistake instead of ending the run, so it is listed with
      // the other findings and --force can still pack it.
      findings.push_back({true, e.Message()});
      names_known = false;
    }
  }
  for (auto& finding :
       bootleaf::pack::CheckInstaller(input, o.output, stub_kind, names_known ? &names : nullptr))
    findings.push_back(std::move(finding));
  // Nothing has been written up to this point, so a refusal leaves an existing output file as it
  // was.
  if (!ReportFindings(findings, o.force)) return kExitFailure;

  // A ready archive is copied byte for byte. Compression and the temporary directory are needed
  // only for --files.
  if (o.files.empty()) {
    input.archive_path = o.archive;
    bootleaf::pack::WriteInstaller(input, o.output);
    return 0;
  }
  // Must stay in scope until WriteInstaller has returned, because that call reads the archive from
  // this directory.
  TTempDir work;
  bootleaf::TConsole console(o.quiet);
  bootleaf::pack::TBuildOptions options;
  options.method = method;
  options.fixed_date_time = bootleaf::SourceDateEpoch();
  options.threads = bootleaf::CompressionThreadsFor(o.jobs);
  // The callback holds console by reference and is used only while BuildArchive runs, within this
  // scope. Names are escaped because they go straight to the terminal.
  options.progress = [&](const std::string& name, int percent) {
    console.Progress(bootleaf::Escaped(name), percent);
  };
  input.archive_path = work.Path() + "/archive.dat";
  try {
    bootleaf::pack::BuildArchive(pack_files, options, input.archive_path);
  } catch (...) {
    // Ends the progress display before the exception reaches main, so that the error message does
    // not land on the same line as the bar.
    console.EndProgress();
    throw;
  }
  console.EndProgress();
  bootleaf::pack::WriteInstaller(input, o.output);
  return 0;
}

// Binds each option to a member of o and then states which may be combined. The handles kept in
// local variables serve only those rules at the end.
void AddOptions(CLI::App& app, TOptions& o) {
  auto* output_option =
      app.add_option("-o,--output", o.output, "The installer to write")->type_name("FILE");
  app.add_option("--stub", o.stub, "The program image (default: bootleaf beside this tool)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  auto* texts_option =
      app.add_option("--texts", o.texts,
                     "Name=value lines: CancelCaption, IntroText, NeedWin32Text, SpareText, "
                     "ExpandErrorText, BusyText, LaunchErrorText, WindowCaption (and "
                     "ArchiveSizeText, DataSizeText to override the computed sizes)")
          ->type_name("FILE")
          ->check(CLI::ExistingFile);
  auto* archive_option = app.add_option("--archive", o.archive,
                                        "A ready archive, carved as wox.dat; it is read and "
                                        "every entry tested first")
                             ->type_name("FILE")
                             ->check(CLI::ExistingFile);
  auto* files_option =
      app.add_option("--files", o.files,
                     "Files to put into a new archive, each stored under its path as given "
                     "(relative, as parcel a stores it: src/docs/manual.txt is stored as "
                     "src\\docs\\manual.txt, so give them from the files' directory, or "
                     "name it with -C)")
          ->type_name("FILE");
  auto* directory_option =
      app.add_option("-C,--directory", o.directory,
                     "With --files: read the files named by relative paths from DIR (as tar "
                     "-C); they are stored as given")
          ->type_name("DIR")
          ->check(CLI::ExistingDirectory);
  auto* recursive_option =
      app.add_flag("-r,--recursive", o.recursive, "With --files: pack the files below directories");
  auto* method_option =
      app.add_option("-m,--method", o.method,
                     "Method for --files: RLE (1), LZH (2) or LH5 (4), in any letter case; an "
                     "entry that does not shrink is kept as RLE, so every entry is checked")
          ->type_name("METHOD")
          ->capture_default_str();
  auto* jobs_option = bootleaf::AddJobsOption(
      app, o.jobs, "Threads that compress --files (default: the CPUs it may use, at most 8)");
  app.add_option("--data", o.data,
                 "The data part, carved unchanged as zdata1.dsk (it has no "
                 "checksum)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  auto* no_terminal_option =
      app.add_flag("--no-terminal", o.no_terminal,
                   "The Linux installer never reopens itself in a terminal emulator when "
                   "started without one (for unattended runs)");
  app.add_flag("--force", o.force,
               "Write the installer despite mistakes (they become warnings); --carve: replace "
               "existing files");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar and no summary; warnings and errors only");
  auto* info_option = app.add_option("--info", o.info, "Show what an installer carries")
                          ->type_name("EXE")
                          ->check(CLI::ExistingFile);
  auto* check_option =
      app.add_option("--check", o.check,
                     "Test an installer as it will unpack: its layout and every entry; one "
                     "line, exit status 1 when damaged")
          ->type_name("EXE")
          ->check(CLI::ExistingFile);
  auto* carve_option = app.add_option("--carve", o.carve,
                                      "Write the installer's wox.dat and zdata1.dsk into DIR "
                                      "(made when missing)")
                           ->type_name("EXE DIR")
                           ->expected(2);
  // The two sources of an archive shut each other out; --data may accompany either.
  archive_option->excludes(files_option);
  // These options act only on an archive that is being built, so giving one without --files is a
  // usage error and is not silently ignored.
  for (CLI::Option* option : {method_option, recursive_option, jobs_option, directory_option})
    option->needs(files_option);
  no_terminal_option->needs(output_option);
  output_option->needs(texts_option);
  // Packing, --info, --check and --carve are separate modes. Each pair is excluded once, so main
  // can test them one after another without one hiding another.
  output_option->excludes(info_option)->excludes(carve_option)->excludes(check_option);
  info_option->excludes(carve_option)->excludes(check_option);
  check_option->excludes(carve_option);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Builds a self-extracting setup program from a stub, an archive, a data file and ten "
      "texts, or shows, tests and carves what one carries without running it.",
      "bootleaf-pack"};
  app.formatter(std::make_shared<TFormatter>());
  app.set_version_flag("--version", std::string("bootleaf-pack ") + bootleaf::kBootleafVersion,
                       "Print the version and exit");
  TOptions o;
  AddOptions(app, o);
  app.footer(
      "\nSOURCE_DATE_EPOCH (seconds since 1970, UTC), when set, gives every entry that date "
      "and time, so the same files make the same installer byte for byte.\n"
      "Exit status: 0 success, 1 failure (one line naming the cause), 2 usage error.");
  try {
    // ArgumentMismatch is a kind of ParseError, so its handler has to stand first or the general
    // one would take it.
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // The parser's own wording ("At least 2 required but received 1") names no placeholder.
    const std::string what = e.what();
    // The text before the colon is looked up as an option name. When it matches, the user reads
    // "--carve takes EXE DIR"; otherwise the parser's own message is passed on.
    const CLI::Option* opt = app.get_option_no_throw(what.substr(0, what.find(':')));
    if (opt == nullptr) return Usage(what);
    return Usage(opt->get_name() + " takes " + opt->get_type_name());
  } catch (const CLI::ParseError& e) {
    // The parser reports --help and --version as errors with code 0. app.exit prints the text they
    // ask for and returns the status.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return Usage(e.what());
  }

  // Called before any mode runs, since --carve and packing both create files.
  bootleaf::RemoveNewFilesOnInterrupt();
  const std::optional<uint8_t> method = PackMethod(o.method);
  // Tested for all modes, but harmless to the others: -m requires --files, and without it the
  // default LZH is accepted.
  if (!method)
    return Usage("unknown method '" + o.method +
                 "' (RLE, LZH or LH5; the packer stores no entry "
                 "unchecked)");
  try {
    if (!o.info.empty()) return ShowInfo(o);
    if (!o.check.empty()) return CheckInstallerFile(o);
    if (!o.carve.empty()) return Carve(o);
    // No mode was chosen, so the help goes to the error stream with the usage status.
    if (o.output.empty()) {
      std::cerr << app.help();
      return kExitUsage;
    }
    return Pack(o, *method);
  } catch (const std::bad_alloc&) {
    // Every failure ends here, so that the files not yet committed are removed on the way.
    Fail(bootleaf::EOutOfMemory().what());
    return kExitFailure;
  } catch (const std::exception& e) {
    // Library failures arrive here too. bad_alloc is also a std::exception, so its handler must
    // stay above this one to give the worded message.
    Fail(e.what());
    return kExitFailure;
  }
}
