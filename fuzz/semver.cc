// Version texts from the update feed, and the precedence between two of them.
#include <cstdlib>

#include "semver.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

// The input is two versions separated by a line feed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string why;
  auto a = qv::parse_version(text.substr(0, nl), &why);
  if (!a && why.empty()) std::abort();  // a refusal says why
  if (!a || nl == std::string_view::npos) return 0;
  auto b = qv::parse_version(text.substr(nl + 1));
  if (!b) return 0;
  // Precedence is an order: reflexive and antisymmetric.
  if (qv::compare_versions(*a, *a) != 0) std::abort();
  if (sign(qv::compare_versions(*a, *b)) != -sign(qv::compare_versions(*b, *a))) std::abort();
  return 0;
}
