// Failure paths and wire details of the S3 keystore, against a scripted in-process object store:
// retries, errors that must not pass for a missing object, tombstone saves that fail, deletes
// that the store refuses, request signing and the credential sources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "fake_http_server.h"
#include "storage/s3/s3_credentials.h"
#include "storage/s3/s3_keystore.h"
#include "storage/s3/sigv4_signer.h"
#include "storage/write_fence.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::AwsCredentials;
using vorlix_encrypted_index::internal::backing_store::ReadSharedCredentialsFile;
using vorlix_encrypted_index::internal::backing_store::S3Keystore;
namespace sigv4 = vorlix_encrypted_index::internal::backing_store::sigv4;
using Request = FakeHttpServer::Request;
using Response = FakeHttpServer::Response;

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string QueryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(pos, amp - pos);
    if (piece.rfind(name + "=", 0) == 0) return PercentDecode(piece.substr(name.size() + 1));
    pos = amp + 1;
  }
  return {};
}

// A tiny object store for bucket "bkt" (path style) with a hook that may answer first. Writes give
// each object a new ETag; If-Match, If-None-Match: * (PUT) and If-None-Match (GET) are honoured
// unless `ignore_conditions` is set.
class FakeS3 {
 public:
  using Fault = std::function<std::optional<Response>(const Request&)>;

  explicit FakeS3(Fault fault = nullptr)
      : fault_(std::move(fault)), server_([this](const Request& r) { return Handle(r); }) {}

  // Keys for which DeleteObjects reports a per-object error (and keeps the object).
  std::function<bool(const std::string&)> refuse_delete;
  std::atomic<bool> ignore_conditions{false};

  std::string Connection(const std::string& extra = "&access_key=AK&secret_key=TOPSECRETVALUE") {
    return "s3://bkt?endpoint=" + server_.endpoint() + "&prefix=p" + extra;
  }
  std::unique_ptr<S3Keystore> Make(BackingStoreType role = BackingStoreType::METADATA,
                                   const std::string& extra = "&access_key=AK&secret_key=TOPSECRETVALUE") {
    vorlix::DBConfig config(vorlix::Location::S3, std::nullopt, Connection(extra));
    return std::make_unique<S3Keystore>(config, role);
  }
  std::vector<Request> requests() const { return server_.requests(); }
  std::vector<Request> requests(const std::string& method, const std::string& path_start) const {
    std::vector<Request> out;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.Path().rfind(path_start, 0) == 0) out.push_back(r);
    }
    return out;
  }
  void Put(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Store(key, value);
  }
  std::string Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(key) ? objects_[key] : std::string();
  }
  std::string endpoint() const { return server_.endpoint(); }

 private:
  Response Handle(const Request& r) {
    if (fault_) {
      if (auto answer = fault_(r)) return *answer;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = r.Path();
    if (path == "/bkt") {
      if (r.method == "HEAD") return {};
      if (r.method == "GET") return List(QueryValue(r.Query(), "prefix"),
                                         QueryValue(r.Query(), "continuation-token"));
      if (r.method == "POST") return Delete(r.body);
    }
    if (path.rfind("/bkt/", 0) != 0) return {404, ""};
    const std::string key = PercentDecode(path.substr(5));
    auto it = objects_.find(key);
    const bool exists = it != objects_.end();
    const std::string etag = exists ? etags_[key] : "";
    auto header = [&](const char* name) {
      auto h = r.headers.find(name);
      return h == r.headers.end() || ignore_conditions ? std::string() : h->second;
    };
    const std::string missing = "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>";
    if (r.method == "PUT") {
      const std::string if_match = header("if-match");
      if (!if_match.empty() && !exists) return {404, missing};
      if ((!if_match.empty() && if_match != etag) || (header("if-none-match") == "*" && exists)) {
        return {412, "<Error><Code>PreconditionFailed</Code><Message>stale</Message></Error>"};
      }
      return {200, "", {{"ETag", Store(key, r.body)}}};
    }
    if (r.method == "DELETE") {
      objects_.erase(key);
      return {204, ""};
    }
    if (!exists) return {404, r.method == "GET" ? missing : ""};
    if (r.method == "GET" && header("if-none-match") == etag) return {304, "", {{"ETag", etag}}};
    return {200, r.method == "GET" ? it->second : "", {{"ETag", etag}}};
  }

  std::string Store(const std::string& key, const std::string& value) {
    objects_[key] = value;
    return etags_[key] = "\"e" + std::to_string(++writes_) + "\"";
  }

  Response List(const std::string& prefix, const std::string& token) {
    std::string body = "<ListBucketResult>";
    size_t count = 0;
    auto it = token.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(token);
    std::string last;
    for (; it != objects_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (count == 1000) break;
      body += "<Contents><Key>" + it->first + "</Key></Contents>";
      last = it->first;
      ++count;
    }
    bool more = it != objects_.end() && it->first.rfind(prefix, 0) == 0;
    body += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more) body += "<NextContinuationToken>" + last + "</NextContinuationToken>";
    return {200, body + "</ListBucketResult>"};
  }

  Response Delete(const std::string& body) {
    std::string out = "<DeleteResult>";
    for (size_t p = body.find("<Key>"); p != std::string::npos; p = body.find("<Key>", p + 1)) {
      std::string key = body.substr(p + 5, body.find("</Key>", p) - p - 5);
      if (refuse_delete && refuse_delete(key)) {
        out += "<Error><Key>" + key + "</Key><Code>InternalError</Code><Message>try again" +
               "</Message></Error>";
        continue;
      }
      objects_.erase(key);
      out += "<Deleted><Key>" + key + "</Key></Deleted>";
    }
    return {200, out + "</DeleteResult>"};
  }

  Fault fault_;
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::string> etags_;
  uint64_t writes_ = 0;
  FakeHttpServer server_;
};

size_t CountKeys(const std::string& body) {
  size_t n = 0;
  for (size_t p = body.find("<Key>"); p != std::string::npos; p = body.find("<Key>", p + 1)) ++n;
  return n;
}

TEST(S3FailureTest, OnlyA404IsAMissingObject) {
  std::atomic<int> flaky{0};
  FakeS3 s3([&](const Request& r) -> std::optional<Response> {
    const std::string path = r.Path();
    if (path == "/bkt/p/flaky" && flaky++ == 0) return Response{503, ""};
    if (path.ends_with("broken")) return Response{500, ""};
    if (path == "/bkt/p/denied") {
      return Response{403, "<Error><Code>AccessDenied</Code><Message>denied</Message></Error>"};
    }
    if (path == "/bkt/p/nobucket") {
      return Response{404, "<Error><Code>NoSuchBucket</Code><Message>no bucket</Message></Error>"};
    }
    return std::nullopt;
  });
  s3.Put("p/flaky", "x");
  auto store = s3.Make();
  EXPECT_TRUE(store->ObjectExists("p/flaky"));  // retried after a 503
  EXPECT_EQ(s3.requests("HEAD", "/bkt/p/flaky").size(), 2u);
  EXPECT_FALSE(store->ObjectExists("p/absent"));
  EXPECT_EQ(s3.requests("HEAD", "/bkt/p/absent").size(), 1u);  // a 404 is not retried
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { store->ObjectExists("p/broken"); }, "Failed to check object p/broken: HTTP 500"},
      {[&] { store->GetObject("p/denied"); }, "Failed to get object p/denied: denied"},
      {[&] { store->GetObject("p/nobucket"); },
       "Failed to get object p/nobucket: bucket 'bkt' does not exist"},
      {[&] { store->DeleteObject("p/denied"); }, "Failed to delete object p/denied: denied"},
      {[&] { store->PutObjectConditional("p/broken", nullptr, 0, ""); },
       "Failed to put object conditionally p/broken: HTTP 500"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(s3.requests("HEAD", "/bkt/p/broken").size(), 3u);  // three attempts in all
  // A config item whose existence cannot be told is an error, not "absent"; its name is sent
  // as is.
  EXPECT_THROW(store->ConfigItemExists("../broken"), std::runtime_error);
  EXPECT_EQ(s3.requests("HEAD", "/bkt/p/config/../broken").size(), 3u);
}

TEST(S3FailureTest, AFailedTombstoneSaveLeavesTheSetAsItWas) {
  std::atomic<bool> fail_tombstones{true};
  FakeS3 s3([&](const Request& r) -> std::optional<Response> {
    if (fail_tombstones && r.Path().rfind("/bkt/p/tombstones/", 0) == 0 &&
        (r.method == "PUT" || r.method == "DELETE")) {
      return Response{500, ""};
    }
    return std::nullopt;
  });
  auto store = s3.Make();
  const uint64_t index = 0x100;
  EXPECT_THROW(store->BatchDeleteItems(index, {5, 6}), std::runtime_error);
  EXPECT_TRUE(store->GetTombstones(index).empty());
  EXPECT_THROW(store->DeleteItem(index, 7), std::runtime_error);
  EXPECT_TRUE(store->GetTombstones(index).empty());

  fail_tombstones = false;
  store->BatchDeleteItems(index, {5});
  fail_tombstones = true;
  // The slab is written, but lifting the tombstone fails: the key stays deleted.
  EXPECT_THROW(store->BatchPushVariable(index, {5}, {{1, 2}}), std::runtime_error);
  EXPECT_TRUE(store->GetTombstones(index).contains(5));
  EXPECT_TRUE(store->BatchGetVariable(index, {5})[0].empty());
}

// Another process rewrites the removal object between this keystore's read and its write: the
// write is refused as stale, and the set is read again and written with both removals.
TEST(S3FailureTest, AStaleRemovalWriteIsReadAgainAndMerged) {
  FakeS3* fake = nullptr;
  std::string tombstones;
  std::atomic<int> puts{0};
  const std::string other_process_set("\x01\0\0\0\0\0\0\0\x63\0\0\0\0\0\0\0", 16);  // {99}
  FakeS3 s3([&](const Request& r) -> std::optional<Response> {
    if (r.method == "PUT" && PercentDecode(r.Path()) == "/bkt/" + tombstones && puts++ == 0) {
      fake->Put(tombstones, other_process_set);
    }
    return std::nullopt;
  });
  fake = &s3;
  auto store = s3.Make();
  const uint64_t index = 0x500;
  tombstones = store->CreateTombstoneKey(index);
  store->BatchDeleteItems(index, {5});
  EXPECT_EQ(puts.load(), 2);
  EXPECT_EQ(store->GetTombstones(index), (absl::flat_hash_set<uint64_t>{5, 99}));
  EXPECT_EQ(s3.Get(tombstones).size(), 24u);
  // Reading an unchanged set again is a conditional request, answered without the set.
  EXPECT_EQ(store->GetTombstones(index).size(), 2u);
  auto gets = s3.requests("GET", "/bkt/" + tombstones);
  EXPECT_FALSE(gets.back().headers["if-none-match"].empty());
}

TEST(S3FailureTest, AServerThatIgnoresConditionalWritesIsRefused) {
  FakeS3 s3;
  s3.ignore_conditions = true;
  auto store = s3.Make();
  const uint64_t index = 0x600;
  store->BatchPushVariable(index, {5}, {{1}});  // lifts no tombstone: nothing conditional
  const unsigned char map[] = {7};
  const std::function<void()> calls[] = {
      [&] { store->BatchDeleteItems(index, {5}); },
      [&] { store->DeleteItem(index, 5); },
      [&] { store->PushMap(index, 1, map, sizeof map, 2, 0); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "The S3 server ignores conditional writes (If-Match / If-None-Match), so "
                   "processes that change one index at the same time could undo each other's "
                   "changes; use a server that refuses stale conditional writes");
    }
  }
  EXPECT_EQ(store->BatchGetVariable(index, {5})[0], std::vector<unsigned char>{1});
  EXPECT_TRUE(store->ListObjects("p/tombstones/").empty());
  EXPECT_TRUE(store->ListObjects("p/map/").empty());
  // The server was checked once, with an object that is gone again.
  EXPECT_EQ(s3.requests("PUT", "/bkt/p/conditional-write-check/").size(), 2u);
  EXPECT_TRUE(store->ListObjects("p/conditional-write-check/").empty());
}

TEST(S3FailureTest, IndexDeletionRetriesRefusedDeletesAndReportsWhatIsLeft) {
  FakeS3 s3;
  std::atomic<int> refusals{0};
  std::atomic<bool> refuse_always{false};
  // Refuses the first key it is asked to delete once, and every key once told to.
  s3.refuse_delete = [&](const std::string&) { return refusals++ == 0 || refuse_always; };
  auto store = s3.Make(BackingStoreType::VECTORS);
  const uint64_t index = 0x200;
  for (uint64_t id = 0; id < 2500; ++id) s3.Put(store->CreateSlabKey(index, id), "");
  store->BatchDeleteItems(index, {1});
  store->DeleteIndex(index);
  std::vector<size_t> sizes;
  for (const auto& r : s3.requests("POST", "/bkt")) {
    sizes.push_back(CountKeys(r.body));
    EXPECT_FALSE(r.headers.at("content-md5").empty());
  }
  // Chunks of 1000; the refused key of the first chunk is sent again on its own.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1, 1000, 500}));
  EXPECT_TRUE(store->ListObjects("p/").empty());

  // A store that keeps refusing: the failure is raised and the tombstones stay.
  for (uint64_t id = 0; id < 3; ++id) s3.Put(store->CreateSlabKey(index, id), "");
  store->BatchDeleteItems(index, {9});
  refuse_always = true;
  try {
    store->DeleteIndex(index);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to delete index data from S3: " +
                                         store->CreateSlabKey(index, 0) + ": try again");
    EXPECT_EQ(s3.requests("DELETE", "/bkt/p/tombstones/").size(), 1u);  // the first deletion
  }
  EXPECT_TRUE(store->ObjectExists(store->CreateTombstoneKey(index)));
  EXPECT_TRUE(store->GetTombstones(index).contains(9));
}

TEST(S3FailureTest, AFailedSlabUploadTriesEverySlabAndLiftsNoTombstone) {
  // Every upload of the slab that holds the value 1 fails.
  FakeS3 s3([&](const Request& r) -> std::optional<Response> {
    if (r.method == "PUT" && r.Path().find("/slab/") != std::string::npos && r.body.back() == 1) {
      return Response{500, "<Error><Code>InternalError</Code><Message>disk full</Message></Error>"};
    }
    return std::nullopt;
  });
  auto store = s3.Make();
  const uint64_t index = 0x300;
  store->BatchDeleteItems(index, {1});
  std::vector<uint64_t> keys(3000);
  std::vector<std::vector<unsigned char>> values(3000);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = i;
    values[i] = {static_cast<unsigned char>(i / 1000)};
  }
  try {
    store->BatchPushVariable(index, keys, values);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to upload slabs: disk full");
  }
  EXPECT_EQ(s3.requests("PUT", "/bkt/p/slab/").size(), 2u + 3u);  // two written, one tried 3 times
  EXPECT_EQ(store->ListObjects("p/slab/").size(), 2u);
  EXPECT_TRUE(store->GetTombstones(index).contains(1));
}

// A writer's write whose reply comes back after its fence stopped holding (a slow or queued
// server) may have landed after another client read the stored items for a rebuild: it is
// refused, as a write would be once its lease is over; a slow reply while the fence still holds
// counts. Slab uploads, tombstone saves and single values alike.
TEST(S3FailureTest, AWriteWhoseReplyComesAfterTheFenceStoppedHoldingIsRefused) {
  using vorlix_encrypted_index::internal::backing_store::FenceLost;
  using vorlix_encrypted_index::internal::backing_store::WriteFence;
  std::atomic<bool> slow{false};
  FakeS3 s3([&](const Request& r) -> std::optional<Response> {
    if (slow && r.method == "PUT") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return std::nullopt;
  });
  const std::vector<std::pair<const char*, std::function<void(S3Keystore&, uint64_t)>>> writes = {
      {"slab", [](S3Keystore& store, uint64_t index) { store.BatchPushVariable(index, {1}, {{7}}); }},
      {"tombstones", [](S3Keystore& store, uint64_t index) { store.BatchDeleteItems(index, {2}); }},
      {"single value",
       [](S3Keystore& store, uint64_t index) {
         const unsigned char value = 7;
         store.PushItem(index, 3, &value, 1);
       }},
  };
  auto store = s3.Make();
  uint64_t index = 0x400;
  for (const auto& [what, write] : writes) {
    for (const bool still_holds : {true, false}) {
      SCOPED_TRACE(std::string(what) + (still_holds ? ", fence still holds" : ", fence lost"));
      ++index;
      // A 300 ms lease renewed (a third of it used) by asking `still_holds`: the write goes at once,
      // its reply comes 400 ms later.
      auto fence = std::make_shared<WriteFence>(std::vector<uint8_t>{1}, std::chrono::milliseconds(300),
                                                WriteFence::Holder::kWriter,
                                                [still_holds] { return still_holds; });
      store->SetWriteFence(index, fence);
      slow = true;
      if (still_holds) {
        EXPECT_NO_THROW(write(*store, index));
      } else {
        EXPECT_THROW(write(*store, index), FenceLost);
        EXPECT_TRUE(fence->lost());
      }
      slow = false;
      store->SetWriteFence(index, nullptr);
    }
  }
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) {
      const char* v = std::getenv(name.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(S3FailureTest, RequestsAreSignedAndNothingSecretIsLogged) {
  FakeS3 s3;
  vorlix::Logger::default_logger().configure("info", false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    auto store = s3.Make(BackingStoreType::CONFIG);
    const std::string value = "config bytes";
    store->PushConfigItem("../x?y#z.vvs", reinterpret_cast<const unsigned char*>(value.data()),
                          value.size());
    EXPECT_EQ(store->ListConfigItems(), std::vector<std::string>{"../x?y#z"});
    EXPECT_THROW(store->LoadConfigItem("missing.vvs"), std::runtime_error);
  }
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  vorlix::Logger::default_logger().Reset();
  for (const char* secret : {"TOPSECRET", "Authorization", "Signature=", "Credential=", "AK/"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }

  auto puts = s3.requests("PUT", "/bkt/");
  ASSERT_EQ(puts.size(), 1u);
  const Request& put = puts[0];
  EXPECT_EQ(put.target, "/bkt/p/config/../x%3Fy%23z.vvs");  // sent as is, not normalised
  EXPECT_EQ(put.headers.at("host"), s3.endpoint().substr(7));
  EXPECT_EQ(put.headers.at("x-amz-content-sha256"), sigv4::Sha256Hex("config bytes"));
  EXPECT_EQ(put.headers.at("content-type"), "binary/octet-stream");
  const std::string& auth = put.headers.at("authorization");
  const std::string date = put.headers.at("x-amz-date").substr(0, 8);
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AK/" + date + "/us-east-1/s3/aws4_request,"
                       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"
                       "Signature=", 0),
            0u)
      << auth;
  // The signature is the one the request's own canonical form gives.
  sigv4::SignableRequest signable{"PUT", "/bkt/p/config/../x%3Fy%23z.vvs", {},
                                  {{"content-type", put.headers.at("content-type")},
                                   {"host", put.headers.at("host")},
                                   {"x-amz-content-sha256", put.headers.at("x-amz-content-sha256")},
                                   {"x-amz-date", put.headers.at("x-amz-date")}},
                                  put.headers.at("x-amz-content-sha256")};
  EXPECT_EQ(auth, sigv4::AuthorizationHeader(AwsCredentials("AK", "TOPSECRETVALUE"), signable,
                                             put.headers.at("x-amz-date"), "us-east-1", "s3"));
}

TEST(S3FailureTest, CredentialSources) {
  EnvGuard guard({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                  "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "HOME"});
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorlix-s3-creds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "credentials").string();
  {
    std::ofstream out(file);
    out << "# comment\n[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
        << "[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=x\naws_session_token=tok\n"
        << "[half]\naws_access_key_id=HALF\n";
  }
  EXPECT_EQ(ReadSharedCredentialsFile(file, "default").access_key_id, "FILEKEY");
  EXPECT_EQ(ReadSharedCredentialsFile(file, "other").session_token, "tok");
  EXPECT_TRUE(ReadSharedCredentialsFile(file, "half").empty());
  EXPECT_TRUE(ReadSharedCredentialsFile(file, "absent").empty());
  EXPECT_TRUE(ReadSharedCredentialsFile((dir / "none").string(), "default").empty());

  FakeS3 s3;
  // Each case uses its own region, so each gets a client (and credentials) of its own.
  auto credential_of = [&](const std::string& region) {
    auto store = s3.Make(BackingStoreType::CONFIG, "&region=" + region);
    store->ObjectExists("p/x");
    auto heads = s3.requests("HEAD", "/bkt/p/x");
    const auto& headers = heads.back().headers;
    auto it = headers.find("authorization");
    std::string key = it == headers.end() ? "" : it->second.substr(28, it->second.find('/') - 28);
    auto token = headers.find("x-amz-security-token");
    return key + (token == headers.end() ? "" : "+" + token->second);
  };
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  ::setenv("AWS_SESSION_TOKEN", "envtoken", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);
  EXPECT_EQ(credential_of("r-env"), "ENVKEY+envtoken");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SESSION_TOKEN");
  EXPECT_EQ(credential_of("r-file"), "FILEKEY");
  ::setenv("AWS_PROFILE", "other", 1);
  EXPECT_EQ(credential_of("r-profile"), "OTHERKEY+tok");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir / "none").string().c_str(), 1);
  EXPECT_EQ(credential_of("r-none"), "");  // unsigned: no Authorization header
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlix_test
