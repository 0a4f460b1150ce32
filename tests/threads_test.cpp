// Two components on two threads at once: each expands its own archive into its own directory.
// Run under the sanitizers, this is where shared working state would show.
#include <gtest/gtest.h>

#include <thread>

#include "platform/heap.h"
#include "test_util.h"

namespace bootleaf::test {
namespace {

TEST(Threads, TwoComponentsExpandAtOnce) {
  struct TJob {
    uint8_t method;
    std::string corpus_file;
    TTempDir dir;
    Bytes written;
    std::string failure;
  };
  TJob jobs[2] = {{kMethodLZH5, "text.txt", {}, {}, {}}, {kMethodLZH, "winexe.bin", {}, {}, {}}};
  for (auto& job : jobs) {
    const Bytes archive =
        TArchiveBuilder("LZH").Packed("a.bin", ReadCorpus(job.corpus_file), job.method).Build();
    WriteFileBytes(job.dir.File("arc.dat"), archive);
  }
  const std::size_t before = HeapBytesInUse();

  std::vector<std::thread> threads;
  for (auto& job : jobs) {
    threads.emplace_back([&job] {
      try {
        TParcel parcel;
        int events = 0;
        parcel.OnShowProgress = [&events](int32_t&) { ++events; };
        parcel.SetTargetPath(job.dir.Path() + "/out");
        parcel.MakeDirectories = true;
        parcel.ExpandArchiveFile(job.dir.File("arc.dat"));
        if (events == 0) job.failure = "no progress event";
        job.written = ReadFileBytes(job.dir.File("out/a.bin"));
      } catch (const std::exception& e) {
        job.failure = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();

  for (auto& job : jobs) {
    EXPECT_EQ(job.failure, "") << job.corpus_file;
    EXPECT_TRUE(job.written == ReadCorpus(job.corpus_file)) << job.corpus_file;
  }
  // Every block both threads took is given back, so the shared count returns exactly.
  EXPECT_EQ(HeapBytesInUse(), before);
}

}  // namespace
}  // namespace bootleaf::test
