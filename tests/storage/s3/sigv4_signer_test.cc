// The signer against the published Signature Version 4 examples (example credentials and
// requests from the provider's documentation), plus the encoding rules the examples rely on.
#include "storage/s3/sigv4_signer.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlix_encrypted_index::internal::backing_store::sigv4 {
namespace {

constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kS3ExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kGeneralExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

struct DocumentedExample {
  const char* name;
  const char* secret;
  const char* amz_date;
  const char* region;
  const char* service;
  SignableRequest request;
  const char* canonical_request_hash;
  const char* signature;
};

std::vector<DocumentedExample> Examples() {
  const std::string s3_host = "examplebucket.s3.amazonaws.com";
  return {
      {"GetObject", kS3ExampleSecret, "20130524T000000Z", "us-east-1", "s3",
       {"GET", "/test.txt", {},
        {{"Host", s3_host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PutObject", kS3ExampleSecret, "20130524T000000Z", "us-east-1", "s3",
       {"PUT", "/" + UriEncode("test$file.text", false), {},
        {{"Host", s3_host}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", Sha256Hex("Welcome to Amazon S3.")}},
        Sha256Hex("Welcome to Amazon S3.")},
       "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GetBucketLifecycle", kS3ExampleSecret, "20130524T000000Z", "us-east-1", "s3",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", s3_host}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"ListObjects", kS3ExampleSecret, "20130524T000000Z", "us-east-1", "s3",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", s3_host}, {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"IamListUsers", kGeneralExampleSecret, "20150830T123600Z", "us-east-1", "iam",
       {"GET", "/", {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
}

TEST(SigV4SignerTest, DocumentedExamples) {
  for (const auto& ex : Examples()) {
    SCOPED_TRACE(ex.name);
    const std::string canonical = CanonicalRequest(ex.request);
    EXPECT_EQ(Sha256Hex(canonical), ex.canonical_request_hash) << canonical;
    const std::string date = std::string(ex.amz_date).substr(0, 8);
    const std::string scope = CredentialScope(date, ex.region, ex.service);
    Digest key = DeriveSigningKey(ex.secret, date, ex.region, ex.service);
    EXPECT_EQ(Signature(key, StringToSign(ex.amz_date, scope, canonical)), ex.signature);

    AwsCredentials credentials("AKIAIOSFODNN7EXAMPLE", ex.secret);
    EXPECT_EQ(AuthorizationHeader(credentials, ex.request, ex.amz_date, ex.region, ex.service),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/" + scope +
                  ",SignedHeaders=" + SignedHeaders(ex.request) + ",Signature=" + ex.signature);
  }
}

TEST(SigV4SignerTest, GetObjectCanonicalFormsAndDerivedKeys) {
  const auto get = Examples()[0];
  EXPECT_EQ(CanonicalRequest(get.request),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + std::string(kEmptyHash) +
                "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                kEmptyHash);
  EXPECT_EQ(StringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request",
                         CanonicalRequest(get.request)),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");

  Digest iam_2012 = DeriveSigningKey(kGeneralExampleSecret, "20120215", "us-east-1", "iam");
  EXPECT_EQ(HexEncode(iam_2012.data(), iam_2012.size()),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  Digest iam_2015 = DeriveSigningKey(kGeneralExampleSecret, "20150830", "us-east-1", "iam");
  EXPECT_EQ(HexEncode(iam_2015.data(), iam_2015.size()),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4SignerTest, EncodingRules) {
  struct Case {
    const char* in;
    bool encode_slash;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"../x?y#z", false, "../x%3Fy%23z"},
      {"sp ace+plus", false, "sp%20ace%2Bplus"},
      {"$&=%", true, "%24%26%3D%25"},
      {"\xC3\xA9\x01", false, "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.encode_slash), c.out) << c.in;

  // Names and values encoded, '/' included, then sorted; a bare name gets "=".
  EXPECT_EQ(CanonicalQueryString({{"prefix", "a/b c"}, {"list-type", "2"}, {"delete", ""}}),
            "delete=&list-type=2&prefix=a%2Fb%20c");
  // Header names fold to lower case, values are trimmed and inner blank runs folded, repeated
  // names joined with ','.
  SignableRequest request{"GET", "/", {}, {{"X-B", "  two   words "}, {"x-a", "1"}, {"X-A", "2"}},
                          kEmptyHash};
  EXPECT_EQ(CanonicalRequest(request),
            std::string("GET\n/\n\nx-a:1,2\nx-b:two words\n\nx-a;x-b\n") + kEmptyHash);
  EXPECT_EQ(AmzDate(1369353600), (std::pair<std::string, std::string>{"20130524T000000Z", "20130524"}));
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store::sigv4
