// Minisign texts: signature files over a fixed payload, key files and the base64 settings.
#include <fstream>
#include <iterator>

#include "minisign.h"

namespace {

// Loaded once in LLVMFuzzerInitialize and shared, read-only, by every input.
std::vector<std::uint8_t> payload;
qv::MinisignKey key;

// Returns the file's bytes, or an empty string when the file can't be opened.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string bytes = read(QV_FIXTURES "/payload.bin");
  payload.assign(bytes.begin(), bytes.end());
  key = qv::parse_minisign_key(read(QV_FIXTURES "/a.pub"));
  return 0;
}

// The same input is tried as a signature file, as a setting decoded into a signature, as a key
// file and as a key setting. VerifyError is the expected refusal and is swallowed. Any other
// exception escapes, and the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    qv::verify_minisign(payload, text, key);
  } catch (const qv::VerifyError&) {
  }
  try {
    qv::verify_minisign(payload, qv::decode_signature_setting(text), key);
  } catch (const qv::VerifyError&) {
  }
  try {
    qv::parse_minisign_key(text);
  } catch (const qv::VerifyError&) {
  }
  try {
    qv::decode_key_setting(text);
  } catch (const qv::VerifyError&) {
  }
  return 0;
}
