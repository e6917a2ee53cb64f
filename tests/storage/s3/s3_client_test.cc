// Request targets (virtual-hosted and path-style URLs, which a local server cannot show), the
// classification of answers, and the XML documents of the protocol.
#include "storage/s3/s3_client.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/s3/s3_xml.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

S3Client MakeClient(const std::string& region, const std::string& endpoint, bool path_style) {
  S3ClientSettings settings;
  settings.region = region;
  settings.endpoint = endpoint;
  settings.path_style = path_style;
  return S3Client(settings);
}

TEST(S3ClientTest, RequestTargets) {
  struct Case {
    const char* region;
    const char* endpoint;
    bool path_style;
    const char* bucket;
    const char* key;
    bool bucket_level;
    const char* url;
    const char* host;
  } cases[] = {
      {"us-east-1", "", false, "bkt", "p/slab/00ff", false,
       "https://bkt.s3.us-east-1.amazonaws.com/p/slab/00ff", "bkt.s3.us-east-1.amazonaws.com"},
      {"eu-west-1", "", false, "bkt", "", true, "https://bkt.s3.eu-west-1.amazonaws.com/",
       "bkt.s3.eu-west-1.amazonaws.com"},
      {"cn-north-1", "", false, "bkt", "k", false, "https://bkt.s3.cn-north-1.amazonaws.com.cn/k",
       "bkt.s3.cn-north-1.amazonaws.com.cn"},
      // A dotted bucket is not covered by the wildcard certificate: path style.
      {"us-east-1", "", false, "my.bkt", "k", false,
       "https://s3.us-east-1.amazonaws.com/my.bkt/k", "s3.us-east-1.amazonaws.com"},
      {"us-west-2", "", true, "bkt", "k", false, "https://s3.us-west-2.amazonaws.com/bkt/k",
       "s3.us-west-2.amazonaws.com"},
      // A custom endpoint is always path style; user information never reaches the URL.
      {"us-east-1", "http://127.0.0.1:9000", false, "bkt", "a/b", false,
       "http://127.0.0.1:9000/bkt/a/b", "127.0.0.1:9000"},
      {"us-east-1", "http://user:pw@127.0.0.1:9000/", false, "bkt", "", true,
       "http://127.0.0.1:9000/bkt", "127.0.0.1:9000"},
      {"us-east-1", "minio.local", false, "bkt", "k", false, "https://minio.local/bkt/k",
       "minio.local"},
      {"us-east-1", "HTTPS://store.example:8443/base/", false, "bkt", "k", false,
       "https://store.example:8443/base/bkt/k", "store.example:8443"},
      // Object names are encoded as the signature rules want and sent as they are: "..", "?"
      // and "#" stay inside the key.
      {"us-east-1", "http://h:1", false, "bkt", "p/config/../../x?y#z", false,
       "http://h:1/bkt/p/config/../../x%3Fy%23z", "h:1"},
      {"us-east-1", "", false, "bkt", "p/config/a b+c%", false,
       "https://bkt.s3.us-east-1.amazonaws.com/p/config/a%20b%2Bc%25",
       "bkt.s3.us-east-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    S3Client client = MakeClient(c.region, c.endpoint, c.path_style);
    S3Client::Target target = client.ResolveTarget(c.bucket, c.key, c.bucket_level);
    EXPECT_EQ(target.url, c.url);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.url.substr(target.url.find(target.host) + target.host.size()),
              target.canonical_uri);
  }
}

TEST(S3ClientTest, RejectsUnusableEndpoints) {
  for (const char* endpoint : {"ftp://host", "file:///etc", "http://", "http:///path"}) {
    EXPECT_THROW(MakeClient("us-east-1", endpoint, false), std::invalid_argument) << endpoint;
  }
}

TEST(S3ClientTest, OutcomeClassification) {
  struct Case {
    long status;
    const char* code;
    bool not_found;
    bool condition_failed;
  } cases[] = {
      {404, "", true, false},          {404, "NoSuchKey", true, false},
      {404, "NotFound", true, false},  {404, "NoSuchBucket", false, false},
      {403, "AccessDenied", false, false}, {500, "", false, false},
      {0, "", false, false},           {412, "PreconditionFailed", false, true},
      {409, "ConditionalRequestConflict", false, true},
  };
  for (const auto& c : cases) {
    S3Outcome outcome;
    outcome.http_status = c.status;
    outcome.error_code = c.code;
    EXPECT_EQ(outcome.IsNotFound(), c.not_found) << c.status << " " << c.code;
    EXPECT_EQ(outcome.IsConditionFailed(), c.condition_failed) << c.status << " " << c.code;
  }
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(S3XmlTest, ReadsAnswers) {
  auto error = ParseS3Error(Bytes(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"));
  EXPECT_EQ(error.code, "NoSuchKey");
  EXPECT_EQ(error.message, "gone");
  EXPECT_TRUE(ParseS3Error(Bytes("not xml")).code.empty());
  EXPECT_TRUE(ParseS3Error({}).message.empty());

  auto page = ParseListObjectsV2(Bytes(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<IsTruncated>true</IsTruncated><Contents><Key>a&amp;b</Key></Contents>"
      "<Contents><Key>c</Key></Contents><NextContinuationToken>tok</NextContinuationToken>"
      "</ListBucketResult>"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->keys, (std::vector<std::string>{"a&b", "c"}));
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_continuation_token, "tok");
  EXPECT_FALSE(ParseListObjectsV2(Bytes("<Error/>")).has_value());

  auto failures = ParseDeleteObjectsResult(Bytes(
      "<DeleteResult><Deleted><Key>x</Key></Deleted><Error><Key>y</Key><Code>AccessDenied</Code>"
      "<Message>no</Message></Error></DeleteResult>"));
  ASSERT_TRUE(failures.has_value());
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].key, "y");
  EXPECT_EQ((*failures)[0].code, "AccessDenied");
  EXPECT_FALSE(ParseDeleteObjectsResult(Bytes("")).has_value());
}

TEST(S3XmlTest, DeleteBodyEscapesKeys) {
  std::string body = BuildDeleteObjectsBody({"a<b>&c", "plain"});
  EXPECT_NE(body.find("<Quiet>false</Quiet>"), std::string::npos);
  EXPECT_NE(body.find("<Object><Key>a&lt;b&gt;&amp;c</Key></Object>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Object><Key>plain</Key></Object>"), std::string::npos);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
