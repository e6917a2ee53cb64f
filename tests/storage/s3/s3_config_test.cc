#include "storage/s3/s3_config.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

TEST(S3ConfigTest, ParsesBothForms) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* region;
    const char* prefix;
    const char* endpoint;
    const char* access_key;
    const char* secret_key;
    bool use_path_style;
  } cases[] = {
      {"s3://my-bucket", "my-bucket", "us-east-1", "", "", "", "", false},
      {"s3://bkt?prefix=data&region=eu-west-1&use_path_style=false", "bkt", "eu-west-1", "data/",
       "", "", "", false},
      {"s3://bkt?use_path_style=1&use_path_style=0", "bkt", "us-east-1", "", "", "", "", false},
      {"s3://bkt?use_path_style=1", "bkt", "us-east-1", "", "", "", "", true},
      {"s3://bkt?use_path_style=true", "bkt", "us-east-1", "", "", "", "", true},
      {"s3://bkt?prefix=a%2Fb%2F", "bkt", "us-east-1", "a/b/", "", "", "", false},
      {"s3://bkt?prefix=", "bkt", "us-east-1", "", "", "", "", false},
      {"s3://bkt?region=a&&region=b&", "bkt", "b", "", "", "", "", false},
      {"s3://bkt?secret_key=a+b", "bkt", "us-east-1", "", "", "", "a b", false},
      {"s3://bkt?secret_key=a%2Bb&access_key=AK", "bkt", "us-east-1", "", "", "AK", "a+b", false},
      {"s3://bkt?endpoint=http%3A%2F%2F127.0.0.1%3A9000", "bkt", "us-east-1", "",
       "http://127.0.0.1:9000", "", "", false},
      {"s3://bkt?endpoint=http://h:1&", "bkt", "us-east-1", "", "http://h:1", "", "", false},
      {"https://AK:se%2Fcret@bkt.s3.eu-central-1.amazonaws.com/ignored/path", "bkt",
       "eu-central-1", "", "", "AK", "se/cret", false},
      {"https://ONLYKEY@bkt.s3.us-west-1.amazonaws.com", "bkt", "us-west-1", "", "", "ONLYKEY",
       "", false},
      {"http://bucket.s3.us-west-2", "bucket", "us-west-2", "", "", "", "", false},
      {"http://bucket.s3.us-west-2/path", "bucket", "us-west-2", "", "", "", "", false},
      {"https://a%40b:c%3Ad@bkt.s3.ap-south-1.amazonaws.com", "bkt", "ap-south-1", "", "", "a@b",
       "c:d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    S3Config config = ParseS3ConnectionString(c.text);
    EXPECT_EQ(config.bucket, c.bucket);
    EXPECT_EQ(config.region, c.region);
    EXPECT_EQ(config.prefix, c.prefix);
    EXPECT_EQ(config.endpoint, c.endpoint);
    EXPECT_EQ(config.access_key, c.access_key);
    EXPECT_EQ(config.secret_key, c.secret_key);
    EXPECT_EQ(config.use_path_style, c.use_path_style);
  }
}

TEST(S3ConfigTest, RejectsBadStringsWithTextsThatHoldNoSecret) {
  const std::string scheme = "Invalid S3 connection string: must start with 's3://' or 'https://'";
  const std::string bad_bucket =
      "Invalid S3 bucket name: must be 3 to 63 characters of lower-case letters, digits, '.' and "
      "'-', starting and ending with a letter or digit";
  const auto unknown = [](const std::string& name) {
    return "Unknown S3 URL parameter: " + name +
           " (the parameters are region, prefix, endpoint, access_key, secret_key and "
           "use_path_style, each written name=value)";
  };
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"", scheme},
      {"S3://bucket", scheme},
      {"HTTPS://bucket.s3.us-east-1.amazonaws.com", scheme},
      {"ftp://bucket", scheme},
      {"s3://?region=x", "S3 bucket name is required in connection string"},
      {"s3://", "S3 bucket name is required in connection string"},
      {"https://bucket.example.com",
       "Invalid HTTPS S3 URI: host must contain '.s3.' (expected BUCKET.s3.REGION.amazonaws.com)"},
      {"https://.s3.us-east-1.amazonaws.com", "Invalid HTTPS S3 URI: bucket name is empty"},
      {"https://bucket.s3.", "Invalid HTTPS S3 URI: region is empty"},
      {"https://bucket.s3..amazonaws.com", "Invalid HTTPS S3 URI: region is empty"},
      {"s3://bucket/path", bad_bucket},
      {"s3://AKIA:secret@bucket", bad_bucket},
      {"s3://Upper", bad_bucket},
      {"s3://ab", bad_bucket},
      {"s3://a..b", bad_bucket},
      {"s3://-abc", bad_bucket},
      {"s3://192.168.1.1", bad_bucket},
      {"s3://bucket#frag", bad_bucket},
      {"https://K:S@Bad_Bucket.s3.us-east-1.amazonaws.com", bad_bucket},
      // A misspelt parameter or switch value is refused by name; a value is never shown.
      {"s3://bkt?regoin=eu-west-1", unknown("'regoin'")},
      {"s3://bkt?acess_key=AK&secret_key=s3cr3t", unknown("'acess_key'")},
      {"s3://bkt?region=x&Region=y", unknown("'Region'")},
      {"s3://bkt?region", unknown("(not shown: not a word)")},
      {"s3://bkt?access_key=AK&s3cr3t", unknown("(not shown: not a word)")},
      {"s3://bkt?secret%3Dkey=x", unknown("(not shown: not a word)")},
      {"s3://bkt?use_path_style=maybe", "Invalid S3 use_path_style value: 'maybe' (use true, 1, false or 0)"},
      {"s3://bkt?use_path_style=True", "Invalid S3 use_path_style value: 'True' (use true, 1, false or 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseS3ConnectionString(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(S3ConfigTest, UrlDecode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%42", "AB"}, {"%4", "%4"},   {"%zz", "%zz"}, {"a+b", "a b"}, {"%2B", "+"},
      {"100%", "100%"}, {"%%41", "%A"}, {"%4g1", "%4g1"}, {"", ""},   {"%2f%2F", "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(S3ConfigTest, BucketNames) {
  for (const char* ok : {"abc", "my-bucket.data", "a1-2.3b", "bucket-with-63-chars-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_TRUE(IsValidBucketName(ok)) << ok;
  }
  for (const char* bad : {"", "ab", "a_b", "abc-", ".abc", "a.-b", "a-.b", "10.0.0.1", "a/b",
                          "bucket-with-64-chars-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(IsValidBucketName(bad)) << bad;
  }
}

TEST(S3ConfigTest, CacheKeySeparatesCredentialsAndAddressingWithoutRevealingThem) {
  S3Config base = ParseS3ConnectionString("s3://bkt?region=eu-west-1&endpoint=http://u:pw@h:9");
  EXPECT_EQ(base.GetCacheKey(), "bkt|eu-west-1|http://h:9|path|default");

  S3Config alice = ParseS3ConnectionString("s3://bkt?access_key=ALICE&secret_key=s3cr3t-alice");
  S3Config alice_again = ParseS3ConnectionString("s3://bkt?access_key=ALICE&secret_key=s3cr3t-alice&prefix=other");
  S3Config bob = ParseS3ConnectionString("s3://bkt?access_key=ALICE&secret_key=s3cr3t-bob");
  S3Config path = ParseS3ConnectionString(
      "s3://bkt?access_key=ALICE&secret_key=s3cr3t-alice&use_path_style=true");
  EXPECT_EQ(alice.GetCacheKey(), alice_again.GetCacheKey());  // the prefix does not matter
  EXPECT_NE(alice.GetCacheKey(), bob.GetCacheKey());
  EXPECT_NE(alice.GetCacheKey(), path.GetCacheKey());
  EXPECT_NE(alice.GetCacheKey(), ParseS3ConnectionString("s3://bkt").GetCacheKey());
  for (const S3Config* c : {&alice, &bob, &path}) {
    const std::string key = c->GetCacheKey();
    EXPECT_EQ(key.find("s3cr3t"), std::string::npos) << key;
    EXPECT_EQ(key.find("ALICE"), std::string::npos) << key;
    EXPECT_EQ(key.rfind("bkt|us-east-1|", 0), 0u) << key;
  }
  // Only a key pair counts as static credentials.
  S3Config half = ParseS3ConnectionString("s3://bkt?access_key=ALICE");
  EXPECT_FALSE(half.HasStaticCredentials());
  EXPECT_TRUE(half.GetCacheKey().ends_with("|default"));
}

TEST(S3ConfigTest, EndpointWithoutUserInfo) {
  EXPECT_EQ(EndpointWithoutUserInfo("http://user:pw@host:9000/base"), "http://host:9000/base");
  EXPECT_EQ(EndpointWithoutUserInfo("user@host"), "host");
  EXPECT_EQ(EndpointWithoutUserInfo("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(EndpointWithoutUserInfo(""), "");
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
