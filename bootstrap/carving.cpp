// Carving: the two payload parts out of the program's own file into "wox.dat" and
// "zdata1.dsk", in blocks of 2049 bytes, with the gauge showing how much has been copied.
#include <memory>
#include <vector>

#include "bootstrap/cleanup.h"
#include "bootstrap/form1.h"
#include "bootstrap/window_layout.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

int32_t Wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A target that cannot be created receives nothing, and a failed write goes unnoticed: such
// damage shows when the archive is expanded. A name that is somebody else's is refused first.
// The part is written beside its name and takes it when the target is let go, on every way out
// (as far as it was written, like a file written in place).
class TCarveTarget {
 public:
  explicit TCarveTarget(const std::string& path) {
    CheckOwnFile(path);
    TCreateOptions options;
    options.refuse_foreign_owner = true;
    const auto cut = path.find_last_of('\\');
    const std::size_t name_start = cut == std::string::npos ? 0 : cut + 1;
    try {
      file_ = TFileStream::CreateNew(path.substr(0, name_start), path.substr(name_start), options);
    } catch (const EStreamError&) {
    }
  }
  ~TCarveTarget() {
    if (file_ == nullptr) return;
    try {
      file_->Commit();
    } catch (const EStreamError&) {
    }
  }
  TCarveTarget(const TCarveTarget&) = delete;
  TCarveTarget& operator=(const TCarveTarget&) = delete;
  void Write(const uint8_t* data, int32_t count) {
    if (file_ == nullptr || count <= 0) return;
    try {
      (void)file_->Write(data, static_cast<std::size_t>(count));
    } catch (const EStreamError&) {
    }
  }

 private:
  std::unique_ptr<TFileStream> file_;
};

}  // namespace

void TForm1::ShowCarvingProgress(double done) {
  const double whole = static_cast<double>(ArchiveSize) + static_cast<double>(DataSize);
  if (whole == 0) return;  // no quotient: the gauge stays
  // Quotient first, then times 100, rounded to nearest with halves to even.
  const double exact = done / whole * 100;
  if (!(exact >= -0.5 && exact <= 100.5)) return;  // far outside the gauge (or not a number)
  // By hand rather than with nearbyint, so that the stub needs no maths library.
  double percent = static_cast<double>(static_cast<int64_t>(exact));  // cut toward zero
  if (percent > exact) percent -= 1;                                  // now the floor
  const double fraction = exact - percent;
  if (fraction > 0.5 || (fraction == 0.5 && static_cast<int64_t>(percent) % 2 != 0)) percent += 1;
  if (percent >= 0 && percent <= 100) ui_.SetGaugePosition(mygauge, static_cast<int64_t>(percent));
}

// Reads until count exceeds size: the last read is cut back to the end of the part, and a read
// that ends exactly there is followed by one that writes nothing.
void TForm1::CopyPart(TStream& source, const std::string& target_path, int32_t size, int32_t& count,
                      double copied_before, uint8_t* buffer) {
  TCarveTarget target(target_path);
  count = 0;
  for (bool done = false; !done;) {
    int64_t n = static_cast<int64_t>(source.Read(buffer, CopyBlockSize));
    if (n == 0) throw EReadError(source.Name() + ": the payload ends early");
    count = Wrapped(int64_t{count} + n);
    if (count > size) {
      n -= int64_t{count} - size;
      done = true;
    }
    target.Write(buffer, static_cast<int32_t>(n));
    ShowCarvingProgress(copied_before + count);
    ui_.ProcessMessages();
  }
}

void TForm1::CarvePayload() {
  try {
    ui_.SetBusyCursor(true);  // on until after the pause of the expansion
    ui_.SetLabelText(Label1, ConfigText[kBusyText]);
    ui_.ProcessMessages();  // a Cancel click waiting now still counts
    ui_.SetButtonEnabled(Button2, false);
    // Let go on every way out of this stage.
    std::unique_ptr<TStream> source = std::move(image_);
    if (source == nullptr) {  // its open failed at the start, and was reported then
      ui_.ShowMessageBox(kCarveErrorText, kCarveErrorCaption, kMbOk);
      return;
    }
    source->SetPosition(PayloadStart);
    std::vector<uint8_t> buffer(CopyBlockSize);
    CopyPart(*source, Temp(kArchiveFileName), ArchiveSize, ArchiveCount, 0, buffer.data());
    // The last read of the archive part went beyond it.
    source->SetPosition(int64_t{PayloadStart} + ArchiveSize);
    CopyPart(*source, Temp(kDataFileName), DataSize, DataCount, ArchiveCount, buffer.data());
    source.reset();
    ui_.ProcessMessages();
  } catch (const EForeignFile&) {
    throw;
  } catch (...) {
    ui_.ShowMessageBox(kCarveErrorText, kCarveErrorCaption, kMbOk);
  }
}

}  // namespace bootleaf
