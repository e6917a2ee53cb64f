// The RocksDB keystore when its disk misbehaves under a running client: a full disk stops writes
// only until there is room again, and a database directory removed under the client makes writes
// fail instead of vanishing. Also a data directory path that the file system would cut short.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/rocksdb/rocksdb_connection_manager.h"
#include "storage/store_full.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "rocksdb_test_util.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::internal::backing_store::kRocksDBDirectoryGone;
using vorlix_encrypted_index::internal::backing_store::StoreFullError;

constexpr size_t kRowBytes = 1024;

// A tmpfs of `megabytes` mounted on a fresh directory for the life of the object; mounted() is
// false (with the reason) where the test may not mount (not root, no mount namespace rights).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(int megabytes) {
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.str().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
  std::string path() const { return dir_.str(); }

  // Writes a filler file until the file system is full; returns its path.
  std::string Fill() const { return FillDirectory(dir_.str()); }

  static std::string FillDirectory(const std::string& dir) {
    const std::string path = dir + "/filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the filler file");
    std::vector<char> block(64 * 1024, 'f');
    // The last blocks may fit in smaller pieces.
    for (size_t piece : {block.size(), size_t{512}, size_t{1}}) {
      while (::write(fd, block.data(), piece) > 0) {
      }
    }
    ::close(fd);
    return path;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

std::vector<uint64_t> Keys(uint64_t first, size_t n) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = first + i;
  return keys;
}

// Whether `write` fails as StoreFullError with the system's text for a full disk.
template <typename Write>
bool RefusedAsFull(Write&& write) {
  try {
    write();
  } catch (const StoreFullError& e) {
    return std::string(e.what()).find("No space left on device") != std::string::npos;
  } catch (const std::exception& e) {
    std::cerr << "refused otherwise: " << e.what() << std::endl;
  }
  return false;
}

// args: a mounted file system's directory, then "room" or "full". Opens fresh databases there,
// fills the file system and writes: every kind of write is refused as a full disk. With "room" the
// filler is then removed and the writes go through; with "full" the process ends while the disk
// is still full (which closes the databases).
const bool kFullDiskWriter = RegisterChildRole("full-disk-writer", [](const ChildArgs& args) {
  const std::string data = args[0] + "/data";
  auto vectors = OpenStore(data, BackingStoreType::VECTORS);
  auto index = OpenStore(data, BackingStoreType::INDEX);
  vectors->SetValueSize(1, kRowBytes);
  const std::string filler = SmallFileSystem::FillDirectory(args[0]);
  const std::vector<unsigned char> bytes = {1, 2, 3};
  for (int round = 0; round < 2; ++round) {
    CHILD_CHECK(RefusedAsFull([&] {
      vectors->BatchPushItems(1, Keys(0, 10), PatternRows(Keys(0, 10), kRowBytes));
    }));
    CHILD_CHECK(RefusedAsFull([&] { vectors->PushItem(1, 99, bytes.data(), bytes.size()); }));
    CHILD_CHECK(RefusedAsFull([&] { index->PushMap(1, 10, bytes.data(), bytes.size(), 11, 0); }));
    CHILD_CHECK(RefusedAsFull([&] { index->PushConfigItem("c.vvs", bytes.data(), bytes.size()); }));
  }
  if (args[1] == "full") return 0;

  std::filesystem::remove(filler);
  vectors->BatchPushItems(1, Keys(0, 10), PatternRows(Keys(0, 10), kRowBytes));
  CHILD_CHECK(index->PushMap(1, 10, bytes.data(), bytes.size(), 11, 0));
  index->PushConfigItem("c.vvs", bytes.data(), bytes.size());
  CHILD_CHECK(vectors->GetTotalSize(1) == 10u);
  const auto read = vectors->BatchGetItems(1, {9});
  CHILD_CHECK(std::vector<unsigned char>(read.row(0), read.row(0) + kRowBytes) ==
              PatternRow(9, kRowBytes));
  CHILD_CHECK(index->ConfigItemExists("c.vvs"));
  return 0;
});

// The disk is already full when the first write of fresh databases arrives: RocksDB's log then
// could take nothing, and a log that failed a write used to end the process at its next use (the
// write tried again after a resume, or closing the database at exit).
TEST(RocksDBDiskTrouble, DiskFullBeforeTheFirstWriteRefusesAndTheProcessLives) {
  for (const char* mode : {"room", "full"}) {
    SmallFileSystem disk(8);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    ChildProcess child("full-disk-writer", {disk.path(), mode});
    EXPECT_EQ(child.Wait(), 0) << mode;
  }
}

TEST(RocksDBDiskTrouble, WritesWorkAgainOnceTheFullDiskHasRoom) {
  SmallFileSystem disk(24);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::string data = disk.Sub("data");
  auto store = OpenStore(data, BackingStoreType::VECTORS);
  auto other = OpenStore(data, BackingStoreType::VECTORS);  // a second client of the directory
  store->SetValueSize(1, kRowBytes);
  other->SetValueSize(1, kRowBytes);
  store->BatchPushItems(1, Keys(0, 100), PatternRows(Keys(0, 100), kRowBytes));

  const std::string filler = disk.Fill();
  // Larger than what RocksDB has set aside for its log: this batch cannot be written.
  const auto big = Keys(1000, 8000);
  const auto rows = PatternRows(big, kRowBytes);
  EXPECT_THROW(store->BatchPushItems(1, big, rows), std::runtime_error);
  // Still full: still refused, and nothing half-written shows.
  EXPECT_THROW(other->BatchPushItems(1, big, rows), std::runtime_error);
  EXPECT_EQ(store->GetTotalSize(1), 100u);

  std::filesystem::remove(filler);
  store->BatchPushItems(1, big, rows);
  other->BatchPushItems(1, Keys(20000, 10), PatternRows(Keys(20000, 10), kRowBytes));
  const std::vector<unsigned char> config = {1, 2, 3};
  store->PushConfigItem("after.vvs", config.data(), config.size());
  EXPECT_EQ(store->GetTotalSize(1), 100u + big.size() + 10u);
  const auto read = store->BatchGetItems(1, {1000, 8999, 20009, 5});
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t key = std::vector<uint64_t>{1000, 8999, 20009, 5}[i];
    EXPECT_EQ(std::vector<unsigned char>(read.row(i), read.row(i) + kRowBytes),
              PatternRow(key, kRowBytes))
        << "key " << key;
  }
}

TEST(RocksDBDiskTrouble, RemovedDataDirectoryRefusesWrites) {
  TempDir dir;
  const std::string data = dir.Sub("data");
  auto store = OpenStore(data, BackingStoreType::CONFIG);
  const std::vector<unsigned char> bytes = {7, 7};
  store->PushConfigItem("before.vvs", bytes.data(), bytes.size());
  store->SetValueSize(1, 2);

  std::filesystem::remove_all(data);
  auto expect_refused = [&](auto&& write) {
    try {
      write();
      ADD_FAILURE() << "a write into the removed directory was acknowledged";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(kRocksDBDirectoryGone), std::string::npos) << e.what();
    }
  };
  expect_refused([&] { store->PushConfigItem("after.vvs", bytes.data(), bytes.size()); });
  expect_refused([&] { store->BatchPushItems(1, {1}, PatternRows({1}, 2)); });
  expect_refused([&] { store->PushMap(1, 10, bytes.data(), bytes.size(), 11, 0); });
  expect_refused([&] { store->DeleteConfigItem("before.vvs"); });
  // A new client of the path is refused too while the stale database is still held (its
  // constructor made the directory again: another directory under the same name).
  expect_refused([&] { OpenStore(data, BackingStoreType::CONFIG); });

  store.reset();  // the last user lets go: the path opens afresh, empty
  auto fresh = OpenStore(data, BackingStoreType::CONFIG);
  EXPECT_FALSE(fresh->ConfigItemExists("before.vvs"));
  fresh->PushConfigItem("after.vvs", bytes.data(), bytes.size());
  EXPECT_TRUE(fresh->ConfigItemExists("after.vvs"));
}

TEST(RocksDBDiskTrouble, DataDirectoryWithNulIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  const std::string cut = dir.Sub("data");
  vorlix::DBConfig config(vorlix::Location::ROCKSDB, std::nullopt,
                          cut + std::string(1, '\0') + "rest");
  EXPECT_THROW(RocksDBKeystore(config, BackingStoreType::CONFIG), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(cut));
}

}  // namespace
}  // namespace vorlix_test
