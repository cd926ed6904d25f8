// The signer against AWS's published Signature Version 4 examples.
#include "storage/driver/s3driver/sigv4.hpp"

#include <gtest/gtest.h>

#include "platform/time/time.hpp"

namespace malvoss::storage::driver::s3driver {
namespace {

TimePoint at(std::string_view rfc3339) { return *platform::parse_rfc3339(rfc3339); }

std::string signature_of(const Fields& added) {
  const std::string& auth = added.back().second;
  return auth.substr(auth.find("Signature=") + 10);
}

TEST(SigV4, PublishedHeaderExamples) {
  const Signer s3{{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3"};
  struct Case {
    std::string name;
    Signer signer;
    SignableRequest req;
    std::string time, signed_headers, signature;
  };
  const Case cases[] = {
      {"get-vanilla",
       {{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "service"},
       {"GET", "example.amazonaws.com", "/", {}, {}, std::string(kEmptyPayloadHash)},
       "2015-08-30T12:36:00Z", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"s3 get object with range", s3,
       {"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {},
        {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}},
        std::string(kEmptyPayloadHash)},
       "2013-05-24T00:00:00Z", "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object", s3,
       {"PUT", "examplebucket.s3.amazonaws.com", "/" + uri_encode("test$file.text", false), {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       "2013-05-24T00:00:00Z", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 list objects", s3,
       {"GET", "examplebucket.s3.amazonaws.com", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"x-amz-content-sha256", std::string(kEmptyPayloadHash)}}, std::string(kEmptyPayloadHash)},
       "2013-05-24T00:00:00Z", "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields added = sign_headers(c.signer, c.req, at(c.time));
    ASSERT_EQ(added.front().first, "X-Amz-Date");
    EXPECT_EQ(added.front().second, amz_date(at(c.time)));
    EXPECT_NE(added.back().second.find("SignedHeaders=" + c.signed_headers + ","), std::string::npos)
        << added.back().second;
    EXPECT_EQ(signature_of(added), c.signature);
  }
}

TEST(SigV4, PublishedPresignExample) {
  const Signer s{{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3"};
  SignableRequest req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, ""};
  EXPECT_EQ(presign_query(s, req, at("2013-05-24T00:00:00Z"), std::chrono::hours(24)),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, Encoding) {
  EXPECT_EQ(uri_encode("a b/c~d+e=f*", false), "a%20b/c~d%2Be%3Df%2A");
  EXPECT_EQ(uri_encode("a/b", true), "a%2Fb");
  EXPECT_EQ(uri_encode("\xe4\xb8\xad", false), "%E4%B8%AD");
  // Header values are trimmed and inner blanks folded; repeated names are joined with ",".
  SignableRequest req{"GET", "h", "", {}, {{"X-A", "  a   b  "}, {"x-a", "c"}}, "p"};
  EXPECT_EQ(canonical_request(req), "GET\n/\n\nhost:h\nx-a:a b,c\n\nhost;x-a\np");
}

}  // namespace
}  // namespace malvoss::storage::driver::s3driver
