// Build tool: turns a folder of web files (or a list of page scripts) into a C++ source
// file holding them, so the executable needs no files beside it.
//
//   packer web --dir <folder> --out <file.cc> --symbol <name> [--env-api <address>
//              [--env-agent <agent entry script>]]
//   packer scripts --out <file.cc> --symbol <name> <key>=<file>...
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedded.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes only when the text changed, so an unchanged table doesn't trigger a relink.
void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == text) return;
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostringstream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

std::string compress(const std::string& raw, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

bool is_text(const std::string& path) {
  for (const char* ext : {".html", ".js", ".css", ".json", ".svg", ".txt"}) {
    std::string e(ext);
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

struct Slots {
  std::uint64_t seed;
  std::vector<std::int32_t> slots;
};

// Finds a seed under which every path lands in its own slot.
Slots perfect_hash(const std::vector<std::string>& paths) {
  std::size_t size = 8;
  while (size < paths.size() * 2) size *= 2;
  for (;; size *= 2) {
    for (std::uint64_t seed = 0; seed < 200000; ++seed) {
      std::vector<std::int32_t> slots(size, -1);
      bool ok = true;
      for (std::size_t i = 0; i < paths.size() && ok; ++i) {
        auto& slot = slots[qv::path_hash(paths[i], seed) & (size - 1)];
        if (slot != -1) ok = false;
        slot = static_cast<std::int32_t>(i);
      }
      if (ok) return {seed, std::move(slots)};
    }
  }
}

int pack_web(const fs::path& dir, const fs::path& out_path, const std::string& symbol,
             const std::string* env_api, const std::string* env_agent) {
  std::map<std::string, std::string> files;  // key path -> raw bytes, sorted
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key = std::string(1, '/').append(fs::relative(it->path(), dir).generic_string());
    std::string bytes = read_file(it->path());
    if (env_api && key == "/env.js") {
      bytes = "export const BUILD_API = " + js_string(*env_api) + ";\n";
      if (env_agent) bytes += "export const AGENT_ENTRY = " + js_string(*env_agent) + ";\n";
    }
    files.emplace(std::move(key), std::move(bytes));
  }

  std::vector<std::string> paths;
  std::vector<std::uint32_t> entry_blob;
  std::vector<std::string> blobs;
  std::vector<std::size_t> raw_sizes;
  std::map<std::string, std::uint32_t> by_content;
  for (const auto& [path, bytes] : files) {
    auto found = by_content.find(bytes);
    std::uint32_t blob;
    if (found != by_content.end()) {
      blob = found->second;
    } else {
      blob = static_cast<std::uint32_t>(blobs.size());
      blobs.push_back(compress(bytes, is_text(path)));
      raw_sizes.push_back(bytes.size());
      by_content.emplace(bytes, blob);
    }
    paths.push_back(path);
    entry_blob.push_back(blob);
  }
  Slots slots = perfect_hash(paths);

  std::ostringstream out;
  out << "// Generated by the packer from the web folder; do not edit.\n"
      << "#include \"embedded.h\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    out << "const unsigned char blob" << i << "[] = {\n";
    emit_bytes(out, blobs[i]);
    out << "};\n";
  }
  out << "const qv::EmbeddedBlob blobs[] = {\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    out << "  {blob" << i << ", sizeof blob" << i << ", " << raw_sizes[i] << "},\n";
  }
  out << "};\nconst qv::EmbeddedEntry entries[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "  {std::string_view(" << cpp_string(paths[i]) << ", " << paths[i].size() << "), "
        << entry_blob[i] << "},\n";
  }
  out << "};\nconst std::int32_t slots[] = {";
  for (std::size_t i = 0; i < slots.slots.size(); ++i) out << (i ? "," : "") << slots.slots[i];
  out << "};\n}  // namespace\n\nnamespace qv {\nextern const EmbeddedTable " << symbol << ";\n"
      << "const EmbeddedTable " << symbol << " = {entries, " << paths.size() << ", blobs, "
      << blobs.size() << ", slots, " << slots.slots.size() << ", " << slots.seed << "ULL};\n"
      << "}  // namespace qv\n";
  write_if_changed(out_path, out.str());
  return 0;
}

int pack_scripts(const fs::path& out_path, const std::string& symbol,
                 const std::vector<std::string>& pairs) {
  std::ostringstream out;
  out << "// Generated by the packer from the page scripts; do not edit.\n"
      << "#include \"embedded.h\"\n\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> names;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto eq = pairs[i].find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected key=file: " + pairs[i]);
    std::string source = read_file(pairs[i].substr(eq + 1));
    out << "const char script" << i << "[] = {\n";
    emit_bytes(out, source);
    out << "0};\n";
    names.emplace_back(pairs[i].substr(0, eq), source.size());
  }
  out << "}  // namespace\n\nnamespace qv {\nextern const EmbeddedScript " << symbol << "["
      << names.size() << "];\nconst EmbeddedScript " << symbol << "[" << names.size() << "] = {\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out << "  {" << cpp_string(names[i].first) << ", std::string_view(script" << i << ", "
        << names[i].second << ")},\n";
  }
  out << "};\n}  // namespace qv\n";
  write_if_changed(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: packer web|scripts ...");
    std::string mode = argv[1];
    std::string dir, out, symbol, env_api, env_agent;
    bool has_env = false, has_agent = false;
    std::vector<std::string> rest;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--dir") {
        dir = value();
      } else if (a == "--out") {
        out = value();
      } else if (a == "--symbol") {
        symbol = value();
      } else if (a == "--env-api") {
        env_api = value();
        has_env = true;
      } else if (a == "--env-agent") {
        env_agent = value();
        has_agent = true;
      } else {
        rest.push_back(a);
      }
    }
    if (out.empty() || symbol.empty()) throw std::runtime_error("--out and --symbol are needed");
    if (mode == "web") {
      if (dir.empty()) throw std::runtime_error("--dir is needed");
      return pack_web(dir, out, symbol, has_env ? &env_api : nullptr,
                      has_env && has_agent ? &env_agent : nullptr);
    }
    if (mode == "scripts") return pack_scripts(out, symbol, rest);
    throw std::runtime_error("unknown mode " + mode);
  } catch (const std::exception& e) {
    std::cerr << "packer: " << e.what() << "\n";
    return 1;
  }
}
