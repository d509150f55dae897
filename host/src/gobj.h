// Small owners for GLib-family objects, so every reference has exactly one release path.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace qv {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a reference the caller already holds ("transfer full").
template <typename T>
GPtr<T> adopt(T* p) {
  return GPtr<T>(p);
}
// Adds a reference of our own ("transfer none").
template <typename T>
GPtr<T> retain(T* p) {
  return GPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Collects a GError from a call that takes `GError**`.
class ErrorOut {
 public:
  operator GError**() { return &raw_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorOut() {
    if (raw_) g_error_free(raw_);
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ ? raw_->message : ""; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace qv
