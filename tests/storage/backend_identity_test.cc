// The identity of a back-end: every spelling of one back-end names one RAM cache, different
// back-ends different ones, and no identity holds a credential in clear.
#include "storage/backend_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/keystore.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

namespace fs = std::filesystem;
using vorlix::DBConfig;
using vorlix::Location;
using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::BackEndIdentity;
using vorlix_encrypted_index::internal::backing_store::Keystore;

constexpr char kSecret[] = "s3cr3t-Pa55";

// Two configurations, and whether their identities must be equal.
struct Case {
  const char* what;
  DBConfig a;
  DBConfig b;
  bool same;
};

// The directory goes in the connection argument. The table is optional because RocksDB identities
// ignore it.
DBConfig Rocks(const std::string& dir, std::optional<std::string> table = std::nullopt) {
  return DBConfig(Location::ROCKSDB, std::move(table), dir);
}
DBConfig Pg(const std::string& conn, const std::string& table = "items") {
  return DBConfig(Location::POSTGRES, table, conn);
}
DBConfig Redis(const std::string& conn, const std::string& table = "items") {
  return DBConfig(Location::REDIS, table, conn);
}
// S3 configurations carry no table.
DBConfig S3(const std::string& conn) { return DBConfig(Location::S3, std::nullopt, conn); }

TEST(BackEndIdentityTest, SpellingsOfOneBackEndAgreeAndOthersDiffer) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  // The symlink gives a second path to the same directory.
  fs::create_directory_symlink(dir, tmp.path() / "link");
  const std::string abs = dir.string();
  // With HOME set to the temp directory and .vorlixdb/data created under it, Rocks("") can be
  // compared with that explicit path.
  ScopedEnv home("HOME", tmp.str());
  fs::create_directories(tmp.path() / ".vorlixdb" / "data");

  const std::string pg = std::string("host=db.example port=5432 dbname=app user=u password=") + kSecret;
  const std::string redis = std::string("host:Cache.Example,port:6379,db:0,password:") + kSecret;
  const std::string s3 = std::string("s3://bucket-a?region=eu-west-1&prefix=p&access_key=AK&secret_key=") + kSecret;

  // Pairs marked true differ only in spelling: host case, key or parameter order, defaults,
  // trailing slashes, path forms, and settings that do not select data. Pairs marked false differ
  // in a directory, database, port, table, bucket, prefix, user or credential.
  const Case cases[] = {
      {"rocksdb: trailing slash", Rocks(abs), Rocks(abs + "/"), true},
      {"rocksdb: relative path", Rocks(abs), Rocks(fs::relative(dir).string()), true},
      {"rocksdb: through a symlink, with a trailing slash", Rocks(abs), Rocks(tmp.Sub("link") + "/"), true},
      {"rocksdb: dot segments", Rocks(abs), Rocks(tmp.Sub("link") + "/../data/."), true},
      {"rocksdb: the default directory", Rocks(""), Rocks(tmp.Sub(".vorlixdb/data")), true},
      {"rocksdb: table not used", Rocks(abs, "a"), Rocks(abs, "b"), true},
      {"rocksdb: another directory", Rocks(abs), Rocks(tmp.Sub("other")), false},
      {"rocksdb vs postgres", Rocks(abs), Pg(pg), false},

      {"postgres: URI form, host case, default port",
       Pg(pg), Pg(std::string("postgresql://u:") + kSecret + "@DB.Example/app"), true},
      {"postgres: key order and connection behaviour",
       Pg(pg), Pg(std::string("password=") + kSecret + " sslmode=require connect_timeout=3 "
                  "application_name=x user=u dbname=app host=db.example"), true},
      {"postgres: database defaults to the user",
       Pg("host=h user=app password=x"), Pg("host=h user=app dbname=app password=x"), true},
      {"postgres: another password", Pg(pg), Pg(pg + "x"), false},
      {"postgres: another user", Pg(pg), Pg(pg + " user=v"), false},
      {"postgres: another database", Pg(pg), Pg(pg + " dbname=app2"), false},
      {"postgres: another port", Pg(pg), Pg(pg + " port=5433"), false},
      {"postgres: another table", Pg(pg, "items"), Pg(pg, "items2"), false},
      {"postgres: server options", Pg(pg), Pg(pg + " options=-csearch_path=other"), false},

      {"redis: key order, host case, TLS settings",
       Redis(redis), Redis(std::string("db:0,password:") + kSecret +
                           ",port:6379,host:cache.example,ssl:true,ssl_verify:false"), true},
      {"redis: a password alone is the default user's",
       Redis(redis), Redis(redis + ",user:default"), true},
      {"redis: table not used by item data", Redis(redis, "a"), Redis(redis, "b"), true},
      {"redis: another database", Redis(redis), Redis(redis + ",db:1"), false},
      {"redis: another port", Redis(redis), Redis(redis + ",port:6380"), false},
      {"redis: another password", Redis(redis), Redis(redis + "x"), false},
      {"redis: another user", Redis(redis), Redis(redis + ",user:app"), false},
      {"redis: no password", Redis(redis), Redis("host:cache.example,port:6379,db:0"), false},

      {"s3: parameter order, prefix with or without slash",
       S3(s3), S3(std::string("s3://bucket-a?secret_key=") + kSecret +
                  "&access_key=AK&prefix=p/&region=eu-west-1"), true},
      {"s3: virtual-hosted form",
       S3(std::string("s3://bucket-a?region=eu-west-1&access_key=AK&secret_key=") + kSecret),
       S3(std::string("https://AK:") + kSecret + "@bucket-a.s3.eu-west-1.amazonaws.com"), true},
      {"s3: another prefix", S3(s3), S3(s3 + "&prefix=q"), false},
      {"s3: another secret", S3(s3), S3(s3 + "x"), false},
      {"s3: another bucket", S3(s3), S3("s3://bucket-b?region=eu-west-1&prefix=p&access_key=AK&"
                                        "secret_key=" + std::string(kSecret)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Identities compare as plain strings. On a mismatch both are printed.
    const std::string a = BackEndIdentity(c.a), b = BackEndIdentity(c.b);
    EXPECT_EQ(a == b, c.same) << a << "\n" << b;
    // Both identities of each pair are checked, including those built from URI forms that carry
    // the credential in another position.
    for (const std::string& identity : {a, b}) {
      EXPECT_EQ(identity.find(kSecret), std::string::npos) << identity;
    }
  }
}

TEST(BackEndIdentityTest, KeystoresOfOneRocksDBDirectoryShareTheirCaches) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  DBConfig relative = Rocks(fs::relative(dir).string());
  DBConfig linked = Rocks(tmp.Sub("link") + "/");
  DBConfig other = Rocks(tmp.Sub("other"));
  // The relative path and the symlink-with-slash path name the same directory, and the third
  // config names another.
  auto a = Keystore::CreateKeystore(relative, BackingStoreType::VECTORS);
  auto b = Keystore::CreateKeystore(linked, BackingStoreType::VECTORS);
  auto c = Keystore::CreateKeystore(other, BackingStoreType::VECTORS);
  // Each keystore attaches to the cache registry before its view is read.
  for (auto* k : {a.get(), b.get(), c.get()}) k->EnableCache();
  // Checked first, because two null views would otherwise pass the equality below.
  ASSERT_NE(a->cache_view(), nullptr);
  EXPECT_EQ(a->cache_view(), b->cache_view());
  EXPECT_NE(a->cache_view(), c->cache_view());
}

}  // namespace
}  // namespace vorlix_test
