// Presigned URLs against a real S3-compatible server, and our signatures next to botocore's for
// the same request, time and credentials.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "platform/text/crypto.hpp"
#include "platform/time/time.hpp"
#include "storage/driver/s3driver/s3driver.hpp"
#include "storage/driver/s3driver/sigv4.hpp"
#include "testing/moto_server.hpp"
#include "testing/process.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::storage::driver::s3driver {
namespace {

using namespace std::chrono_literals;

// A status of 0 means that no HTTP answer came back, since curl then has no response code to give.
struct CurlResult {
  long status = 0;
  std::string body;
};

// Sends one request with exactly the headers given and collects the answer. The checks in here are
// EXPECT, not ASSERT: ASSERT returns without a value, which a function with a result can't do, and
// it would also skip freeing the header list.
CurlResult curl_call(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers, const std::string& body = {}) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  CurlResult r;
  curl_slist* h = nullptr;
  for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, h);
  // POSTFIELDS supplies the body while CUSTOMREQUEST keeps the verb PUT. curl doesn't copy these
  // bytes, so body has to live until the transfer is over. With POSTFIELDS curl also adds a form
  // Content-Type of its own unless the header list names one, and that would not match a signed
  // text/plain.
  if (method == "PUT") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &r.body);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. curl takes a return value other than s * n as a write error and stops
  // the transfer.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &r.status);
  // curl only borrows the list, so it's freed after the transfer and not before.
  curl_slist_free_all(h);
  return r;
}

// What botocore signs for the same requests at `epoch`, as a JSON object.
constexpr const char* kBotocore = R"PY(
import sys, json, datetime
from unittest import mock
from urllib.parse import quote
import botocore.session, botocore.auth
from botocore.config import Config
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
endpoint, epoch, bucket, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
fixed = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
out = {}
with mock.patch('botocore.auth.get_current_datetime', return_value=fixed):
    c = botocore.session.get_session().create_client(
        's3', endpoint_url=endpoint, region_name='us-east-1',
        aws_access_key_id='testing', aws_secret_access_key='testing',
        config=Config(signature_version='s3v4', s3={'addressing_style': 'path'}))
    out['get'] = c.generate_presigned_url('get_object', Params={'Bucket': bucket, 'Key': key}, ExpiresIn=900)
    out['range'] = c.generate_presigned_url(
        'get_object', Params={'Bucket': bucket, 'Key': key, 'Range': 'bytes=1-3'}, ExpiresIn=900)
    out['put'] = c.generate_presigned_url(
        'put_object', Params={'Bucket': bucket, 'Key': key, 'ContentType': 'text/plain',
                              'Metadata': {'owner': 'ann'}}, ExpiresIn=900)
    req = AWSRequest(method='PUT', url=endpoint + '/' + bucket + '/' + quote(key, safe='/~'),
                     data=b'body bytes', headers={'Content-Type': 'text/plain', 'x-amz-meta-owner': 'ann'})
    botocore.auth.S3SigV4Auth(Credentials('testing', 'testing'), 's3', 'us-east-1').add_auth(req)
    out['auth'] = req.headers['Authorization']
print(json.dumps(out))
)PY";

// Runs the script with the same endpoint, second, bucket and key as the test and parses the JSON
// it prints. With "python3 -c" sys.argv[0] is "-c", so the endpoint arrives as argv[1]. If the
// child can't start, the result is an empty object, which the caller checks for.
boost::json::object run_botocore(const std::string& endpoint, std::int64_t epoch,
                                 const std::string& bucket, const std::string& key) {
  auto dir = testing::TempDir::create("botocore");
  EXPECT_TRUE(dir);
  const auto log = dir->path() / "out.json";
  auto child = testing::ChildProcess::spawn(
      {.argv = {"python3", "-c", kBotocore, endpoint, std::to_string(epoch), bucket, key},
       .env = {},
       .cwd = dir->path(),
       .log = log});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return {};
  // Waiting comes before reading the log, as the output is complete only once the child has ended.
  const int status = child->wait();
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(status, 0) << text.str();
  return boost::json::parse(text.str()).as_object();
}

// Uses each presigned URL through plain curl first, which shows that the server accepts it, then
// compares the same URLs with botocore's, and last compares a header-signed request. The bucket
// has to exist before the first upload.
TEST(S3PresignIntegration, CurlAndBotocore) {
  auto moto = testing::MotoServer::start();
  ASSERT_TRUE(moto) << moto.error().message();
  const std::string bucket = "presign-bkt";
  {
    // The bucket is made with curl's own SigV4 signing, so this step doesn't depend on the signer
    // under test. Region and service in the option match those used further down.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = moto->endpoint() + "/" + bucket;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl.get(), CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(curl.get(), CURLOPT_USERPWD, "testing:testing");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  }

  // Signed at a whole second near now, so the server takes the URLs as current.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // The test never moves this clock, so each URL carries the same timestamp. The script is given
  // that same second; a clock that ran on would change the date and signature, and the comparison
  // would fail.
  platform::ManualClock clock(now);
  Config cfg;
  cfg.endpoint = moto->endpoint();
  cfg.region = "us-east-1";
  cfg.access_key = "testing";
  cfg.secret_key = "testing";
  std::vector<Option> opts{with_clock(&clock)};
  // The path builder can stay blank: it only fills info.path, which isn't looked at here, while
  // the presigned URLs are built from cfg.endpoint.
  auto s = new_driver(cfg, std::make_shared<S3PathBuilder>(), opts);
  ASSERT_TRUE(s);
  auto ctx = Context::background();
  // A slash, a space, a plus, a tilde and parentheses are characters on which URL encoders tend to
  // differ, so one wrong escape shows up as a different URL or a refused signature.
  const std::string key = "dir/a b+c~(1).txt";

  std::vector<PutOption> put_opts{with_content_type("text/plain"), with_metadata({{"owner", "ann"}})};
  auto put_url = (*s)->presign_put_object(ctx, bucket, key, 900s, put_opts);
  auto get_url = (*s)->presign_get_object(ctx, bucket, key, 900s);
  std::vector<GetOption> range{with_byte_range(1, 3)};
  auto range_url = (*s)->presign_get_object(ctx, bucket, key, 900s, range);
  ASSERT_TRUE(put_url && get_url && range_url);

  // Type and metadata were signed into the URL, so the request has to repeat them with the same
  // values.
  auto put = curl_call("PUT", *put_url, {"Content-Type: text/plain", "x-amz-meta-owner: ann"}, "presigned!");
  EXPECT_EQ(put.status, 200) << put.body;
  // Reading the object back through the driver shows that the type and metadata sent with the
  // presigned upload were stored.
  auto head = (*s)->head_object(ctx, bucket, key);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->metadata, (Metadata{{"owner", "ann"}}));
  auto get = curl_call("GET", *get_url, {});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "presigned!");
  // Both ends of a byte range count: bytes 1 to 3 of "presigned!" are r, e and s, and a partial
  // answer has status 206.
  auto part = curl_call("GET", *range_url, {"Range: bytes=1-3"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "res");

  // Byte for byte what botocore makes of the same requests.
  const auto epoch = platform::unix_seconds(now);
  auto boto = run_botocore(moto->endpoint(), epoch, bucket, key);
  ASSERT_FALSE(boto.empty());
  EXPECT_EQ(*get_url, boto["get"].as_string().c_str());
  EXPECT_EQ(*range_url, boto["range"].as_string().c_str());
  EXPECT_EQ(*put_url, boto["put"].as_string().c_str());

  const std::string body = "body bytes";
  // The signed host is the endpoint without its scheme but with its port, as botocore signs it.
  const std::string host = moto->endpoint().substr(std::string("http://").size());
  SignableRequest req{"PUT", host, "/" + bucket + "/" + uri_encode(key, false), {},
                      {{"Content-Type", "text/plain"},
                       {"x-amz-meta-owner", "ann"},
                       {"x-amz-content-sha256", platform::crypto::sha256_hex(body)}},
                      platform::crypto::sha256_hex(body)};
  const Signer signer{{"testing", "testing", ""}, "us-east-1", "s3"};
  // Takes the last field that sign_headers() returns as the Authorization header, so this check
  // depends on the order of that result.
  EXPECT_EQ(sign_headers(signer, req, now).back().second, boto["auth"].as_string().c_str());
}

}  // namespace
}  // namespace malvoss::storage::driver::s3driver
