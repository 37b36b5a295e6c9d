#include "app/connection/pending_interface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "varnel-motor/text.hpp"

namespace pelmora {
namespace {

bool valid_utf8(std::string_view s) {
  return varnel::utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) == s;
}

// Writes the whole file next to the old one, then renames it over it: a crash leaves either the old
// content or the new, never a half-written or emptied file.
bool write_atomically(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<uint8_t> parse_pending_value(std::string_view text) {
  text = varnel::trim_unicode(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

PendingMap parse_pending_interfaces(std::string_view text) {
  PendingMap map;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (auto v = parse_pending_value(line.substr(tab + 1))) map[std::string(line.substr(0, tab))] = *v;
  }
  return map;
}

std::string format_pending_interfaces(const PendingMap& map) {
  std::string out;
  for (const auto& [name, byte] : map) {
    out += name;
    out += '\t';
    out += varnel::hex_byte(byte);
    out += '\n';
  }
  return out;
}

std::optional<std::filesystem::path> PendingInterfaces::path() const {
  if (!dir_) return std::nullopt;
  return *dir_ / kFileName;
}

PendingMap PendingInterfaces::load() const {
  std::lock_guard lock(m_);
  return load_unlocked();
}

PendingMap PendingInterfaces::load_unlocked() const {
  auto p = path();
  if (!p) return {};
  std::ifstream in(*p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  std::string text = ss.str();
  if (!valid_utf8(text)) return {};
  return parse_pending_interfaces(text);
}

void PendingInterfaces::update(const std::string& name, std::optional<uint8_t> byte) {
  if (name.find_first_of("\t\r\n") != std::string::npos) {
    // Such a line could not be read back; keep the file as it is.
    std::cerr << "pelmora: not recording the interface byte of a motor whose name holds a tab or line break\n";
    return;
  }
  std::lock_guard lock(m_);
  PendingMap map = load_unlocked();
  if (byte) {
    auto it = map.find(name);
    if (it != map.end() && it->second == *byte) return;
    map[name] = *byte;
  } else if (map.erase(name) == 0) {
    return;
  }
  auto p = path();
  if (!p) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir_, ec);
  if (!write_atomically(*p, format_pending_interfaces(map)))
    std::cerr << "pelmora: could not write " << p->string() << "\n";
}

}  // namespace pelmora
