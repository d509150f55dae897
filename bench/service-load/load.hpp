// Pieces every mode of the service load tool shares: arguments, percentiles, a signing device
// and a blocking signed call for setting things up.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "base/crypto.hpp"
#include "base/util.hpp"

namespace load {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

// Options by name. get returns d when the key is absent.
struct Args {
  std::map<std::string, std::string> v;
  std::string get(const std::string& k, const std::string& d) const {
    auto it = v.find(k);
    return it == v.end() ? d : it->second;
  }
  // A missing key parses the default's decimal text. A present non-numeric value makes std::stol
  // throw.
  long num(const std::string& k, long d) const { return std::stol(get(k, std::to_string(d))); }
};

// Takes the element at index floor(p·n), clamped to the last one. With 10 values, p=0.5 gives
// index 5 and p=0.99 gives index 9, the largest. nth_element reorders the caller's vector. An
// empty vector gives 0.
inline double percentile(std::vector<double>& xs, double p) {
  if (xs.empty()) return 0;
  size_t i = std::min(xs.size() - 1, static_cast<size_t>(p * static_cast<double>(xs.size())));
  std::nth_element(xs.begin(), xs.begin() + static_cast<long>(i), xs.end());
  return xs[i];
}

// A device: an Ed25519 key that signs requests the way the shell does.
struct Device {
  unsigned char pk[32], sk[64];
  std::string key;
  Device() {
    crypto_sign_keypair(pk, sk);
    key = "ed25519:" + qv::crypto::b64url_encode(std::string(reinterpret_cast<char*>(pk), 32));
  }
  qv::SignedParts sign(const std::string& method, const std::string& path,
                       const std::string& body) const {
    // Time is in whole seconds, and the nonce is 16 random bytes. The signature is filled in
    // below.
    qv::SignedParts p{key, std::to_string(qv::now_ms() / 1000),
                      qv::crypto::b64url_encode(qv::crypto::random_bytes(16)), ""};
    // The signature covers the SHA-256 hex of the body, so the body actually sent must be these
    // exact bytes.
    std::string text =
        qv::signing_string(method, path, p.time, p.nonce, qv::crypto::sha256_hex(body));
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sk);
    p.sig = qv::crypto::b64url_encode(std::string(reinterpret_cast<char*>(sig), 64));
    return p;
  }
  std::string request(const std::string& method, const std::string& host, const std::string& path,
                      const std::string& body, const std::string& type = "application/json") const {
    auto s = sign(method, path, body);
    // There is no Connection header, so HTTP/1.1 keep-alive applies. content-length is the body's
    // byte count.
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\ncontent-type: " + type + "\r\nx-qv-key: " + s.key +
                    "\r\nx-qv-time: " + s.time + "\r\nx-qv-nonce: " + s.nonce +
                    "\r\nx-qv-sig: " + s.sig +
                    "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
  }
};

// One blocking signed call, for setting things up.
inline json call(net::io_context& ioc, const std::string& host, const std::string& port,
                 const Device& d, const std::string& method, const std::string& path,
                 const std::string& body, const std::string& type = "application/json") {
  // Each call resolves the host and opens a fresh connection.
  tcp::resolver res(ioc);
  beast::tcp_stream s(ioc);
  s.connect(res.resolve(host, port));
  std::string req = d.request(method, host, path, body, type);
  net::write(s, net::buffer(req));
  beast::flat_buffer buf;
  http::response<http::string_body> r;
  http::read(s, buf, r);
  // Any non-2xx status throws with the response body. A 2xx body that is not JSON also throws,
  // from the parse.
  if (r.result_int() / 100 != 2) throw std::runtime_error(method + " " + path + ": " + r.body());
  return json::parse(r.body());
}

// Runs the "idle" mode: many idle room sockets on one service (idle.cpp).
int idle(const Args& a);

}  // namespace load
