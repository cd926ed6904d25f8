#include "storage/driver/s3driver/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/text/crypto.hpp"
#include "platform/text/encoding.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace malvoss::storage::driver::s3driver {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one space.
std::string trim_all(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string date_of(TimePoint t) { return amz_date(t).substr(0, 8); }

std::string scope(const Signer& s, TimePoint t) {
  return fmt::format("{}/{}/{}/aws4_request", date_of(t), s.region, s.service);
}

// Signed header names, sorted and joined with ";", and the canonical header block.
std::pair<std::string, std::string> canonical_headers(const SignableRequest& req) {
  Fields all;
  all.emplace_back("host", req.host);
  for (const auto& [k, v] : req.headers) all.emplace_back(lower(k), trim_all(v));
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names, block;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].first == all[i - 1].first) {
      block.back() = ',';  // repeated header: values joined with ","
      block += all[i].second + "\n";
      continue;
    }
    if (!names.empty()) names += ';';
    names += all[i].first;
    block += all[i].first + ":" + all[i].second + "\n";
  }
  return {names, block};
}

std::string canonical_query(const Fields& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, true), uri_encode(v, true));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view s, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encode_slash);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string amz_date(TimePoint t) { return platform::format_time(t, "20060102T150405Z"); }

std::string canonical_request(const SignableRequest& req) {
  auto [names, block] = canonical_headers(req);
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.path.empty() ? "/" : req.path,
                     canonical_query(req.query), block, names, req.payload_hash);
}

std::string string_to_sign(const Signer& s, TimePoint t, std::string_view canonical) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date(t), scope(s, t),
                     platform::crypto::sha256_hex(canonical));
}

std::string signature(const Signer& s, TimePoint t, std::string_view sts) {
  using platform::crypto::hmac_sha256;
  std::string k = hmac_sha256("AWS4" + s.credentials.secret_key, date_of(t));
  k = hmac_sha256(k, s.region);
  k = hmac_sha256(k, s.service);
  k = hmac_sha256(k, "aws4_request");
  return platform::hex::encode(hmac_sha256(k, sts));
}

Fields sign_headers(const Signer& s, SignableRequest req, TimePoint t) {
  Fields added;
  added.emplace_back("X-Amz-Date", amz_date(t));
  if (!s.credentials.session_token.empty())
    added.emplace_back("X-Amz-Security-Token", s.credentials.session_token);
  req.headers.insert(req.headers.end(), added.begin(), added.end());
  const std::string canonical = canonical_request(req);
  const std::string names = canonical_headers(req).first;
  const std::string sig = signature(s, t, string_to_sign(s, t, canonical));
  added.emplace_back("Authorization",
                     fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                 s.credentials.access_key, scope(s, t), names, sig));
  return added;
}

std::string presign_query(const Signer& s, SignableRequest req, TimePoint t, Duration expires) {
  const Fields own = req.query;
  Fields auth{
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", s.credentials.access_key + "/" + scope(s, t)},
      {"X-Amz-Date", amz_date(t)},
      {"X-Amz-Expires",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires).count())},
      {"X-Amz-SignedHeaders", canonical_headers(req).first},
  };
  if (!s.credentials.session_token.empty())
    auth.emplace_back("X-Amz-Security-Token", s.credentials.session_token);
  req.query.insert(req.query.end(), auth.begin(), auth.end());
  req.payload_hash = std::string(kUnsignedPayload);
  const std::string sig = signature(s, t, string_to_sign(s, t, canonical_request(req)));
  std::string out;
  for (const auto& [k, v] : req.query) {
    if (!out.empty()) out += '&';
    out += uri_encode(k, true) + "=" + uri_encode(v, true);
  }
  return out + "&X-Amz-Signature=" + sig;
}

}  // namespace malvoss::storage::driver::s3driver
