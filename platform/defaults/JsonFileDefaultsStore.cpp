#include "platform/defaults/JsonFileDefaultsStore.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

ZV_LOG_CATEGORY(lcDefaults, "Defaults")

namespace zv {

namespace {

using Json = nlohmann::json;

Json encode(const DefaultsValue& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto s = std::get_if<QString>(&v)) return s->toStdString();
  const auto& bytes = std::get<QByteArray>(v);
  return Json{{"data", bytes.toBase64().toStdString()}};
}

std::optional<DefaultsValue> decode(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    // The parser reads every non-negative integer as unsigned. Those above INT64_MAX have no
    // integer kind here and stay doubles.
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
      return j.get<double>();
    }
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return QString::fromStdString(j.get<std::string>());
    case Json::value_t::object: {
      auto it = j.find("data");
      if (j.size() != 1 || it == j.end() || !it->is_string()) return std::nullopt;
      auto raw = QByteArray::fromStdString(it->get<std::string>());
      auto result = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
      if (!result) return std::nullopt;
      return *result;
    }
    default: return std::nullopt;
  }
}

// The file's text: one top-level key per line, each value compact. Readable by hand, and never
// larger than what it holds warrants (indentation by depth would grow a deeply nested value many
// times over). The keys keep the object's order.
std::string fileText(const Json& root) {
  if (root.empty()) return "{}\n";
  std::string text = "{\n";
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it != root.begin()) text += ",\n";
    text += "  " + Json(it.key()).dump() + ": " + it.value().dump();
  }
  return text + "\n}\n";
}

// Parses `bytes` as long as no array or object nests deeper than `maxDepth` (the top level
// counts as one); `tooDeep` tells whether one did. The parser keeps its own stack, and nothing
// below the limit is built, so no depth of input reaches the recursion of copying or printing.
Json parseBounded(const QByteArray& bytes, int maxDepth, bool& tooDeep) {
  tooDeep = false;
  const Json::parser_callback_t limit = [&tooDeep, maxDepth](int depth, Json::parse_event_t event, Json&) {
    // `depth` counts the containers around the one that starts.
    const bool starts = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (starts && depth >= maxDepth) tooDeep = true;
    return !tooDeep;
  };
  return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), limit, false);
}

// Reads at most `limit` + 1 bytes, so that a file that grew past the limit after it was measured
// is still seen as too large. Nothing when reading fails (errno set).
std::optional<QByteArray> readBounded(int fd, std::size_t limit) {
  QByteArray bytes;
  char buffer[65536];
  while (std::size_t(bytes.size()) <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, qsizetype(n));
  }
  return bytes;
}

// Creates a temporary file beside `path` under a fresh, unpredictable name, for writing only by
// its owner: O_EXCL refuses whatever is already there, a link included, so nothing that another
// program put in the folder is followed or written. The descriptor, or -1 (errno set).
int createTemporary(const QString& path, QByteArray& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = QFile::encodeName(path) + ".tmp." + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Serialises the read-merge-write of every store on the same file, in this process and others:
// an exclusive lock on "<file>.lock", held until destruction. Without the lock file (a folder that
// can't be written, or a link in its place) the write goes ahead unserialised.
class WriteLock {
 public:
  explicit WriteLock(const QString& path) {
    fd_ = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

JsonFileDefaultsStore::JsonFileDefaultsStore(QString path) : path_(std::move(path)) { load(); }

QString JsonFileDefaultsStore::standardPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/zorvane/defaults.json");
}

JsonFileDefaultsStore::FileState JsonFileDefaultsStore::readFile(Json& root) const {
  const QByteArray name = QFile::encodeName(path_);
  struct stat st {};
  if (::stat(name.constData(), &st) != 0) {
    if (errno == ENOENT) return FileState::missing;
    qCCritical(lcDefaults, "cannot read %s: %s", name.constData(), std::strerror(errno));
    return FileState::failed;
  }
  if (S_ISDIR(st.st_mode)) {
    qCCritical(lcDefaults, "cannot read %s: it is a folder", name.constData());
    return FileState::failed;
  }
  // A FIFO would block the start until some other program wrote to it; a device is no file of ours.
  if (!S_ISREG(st.st_mode)) return setAside("it is not a regular file");
  // Non-blocking, should a FIFO have taken the file's place since: the open never waits.
  const Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    qCCritical(lcDefaults, "cannot read %s: %s", name.constData(), std::strerror(errno));
    return FileState::failed;
  }
  if (!S_ISREG(st.st_mode)) return setAside("it is not a regular file");

  // The file holds tokens: one that others may read (written by hand, or by an older version) is
  // narrowed now rather than at the next change.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), st.st_mode & 0600) == 0) {
      qCInfo(lcDefaults, "%s was open to other users; now only its owner may read it", name.constData());
    } else {
      qCWarning(lcDefaults, "cannot make %s private: %s", name.constData(), std::strerror(errno));
    }
  }

  if (std::uintmax_t(st.st_size) > kMaxFileBytes) return setAside("it is too large");
  const std::optional<QByteArray> bytes = readBounded(fd.get(), kMaxFileBytes);
  if (!bytes) {
    qCCritical(lcDefaults, "cannot read %s: %s", name.constData(), std::strerror(errno));
    return FileState::failed;
  }
  if (std::size_t(bytes->size()) > kMaxFileBytes) return setAside("it is too large");
  bool tooDeep = false;
  root = parseBounded(*bytes, kMaxDepth, tooDeep);
  if (tooDeep) return setAside("it nests too deep");
  if (!root.is_object()) return setAside("it is not a JSON object");
  return FileState::object;
}

JsonFileDefaultsStore::FileState JsonFileDefaultsStore::setAside(const char* why) const {
  // Keep what the user had, under a name no earlier copy has (a link there counts as a copy).
  QString aside = path_ + QStringLiteral(".unreadable");
  struct stat st {};
  for (int n = 1; ::lstat(QFile::encodeName(aside).constData(), &st) == 0; ++n) {
    aside = path_ + QStringLiteral(".unreadable.%1").arg(n);
  }
  // rename(2) itself: the file is moved as it is, never opened or copied.
  if (::rename(QFile::encodeName(path_).constData(), QFile::encodeName(aside).constData()) != 0) {
    qCCritical(lcDefaults, "unreadable defaults file %s (%s) could not be kept aside: %s", qPrintable(path_), why,
               std::strerror(errno));
    return FileState::failed;
  }
  qCWarning(lcDefaults, "unreadable defaults file (%s) kept as %s", why, qPrintable(aside));
  return FileState::setAside;
}

void JsonFileDefaultsStore::load() {
  Json root;
  switch (readFile(root)) {
    case FileState::missing:
    case FileState::setAside: return;  // a fresh file is started
    case FileState::failed:
      // Writing now would replace the user's settings with what little this run sets.
      writable_ = false;
      qCCritical(lcDefaults, "settings changes will not be saved");
      return;
    case FileState::object: break;
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (auto v = decode(it.value())) {
      values_[QString::fromStdString(it.key())] = *v;
    } else {
      // Written back as found, so that a later version's values survive this one's writes.
      foreign_[it.key()] = it.value();
    }
  }
}

void JsonFileDefaultsStore::setValue(const QString& key, DefaultsValue value) {
  const Json stored = encode(value);
  foreign_.erase(key.toStdString());
  MemoryDefaultsStore::setValue(key, std::move(value));
  writeChange(key.toStdString(), &stored);
}

void JsonFileDefaultsStore::remove(const QString& key) {
  const bool removed = values_.erase(key) + foreign_.erase(key.toStdString()) > 0;
  if (removed) writeChange(key.toStdString(), nullptr);
}

bool JsonFileDefaultsStore::copyStored(const QString& from, const QString& to) {
  auto it = foreign_.find(from.toStdString());
  if (it == foreign_.end()) return MemoryDefaultsStore::copyStored(from, to);
  const Json copy = *it;
  values_.erase(to);
  foreign_[to.toStdString()] = copy;
  writeChange(to.toStdString(), &copy);
  return true;
}

bool JsonFileDefaultsStore::hasStored(const QString& key) const {
  return foreign_.contains(key.toStdString()) || MemoryDefaultsStore::hasStored(key);
}

bool JsonFileDefaultsStore::sameStored(const QString& a, const QString& b) const {
  const auto fa = foreign_.find(a.toStdString());
  const auto fb = foreign_.find(b.toStdString());
  if (fa == foreign_.end() && fb == foreign_.end()) return MemoryDefaultsStore::sameStored(a, b);
  return fa != foreign_.end() && fb != foreign_.end() && *fa == *fb;
}

void JsonFileDefaultsStore::writeChange(const std::string& key, const Json* stored) const {
  if (!writable_) return;
  const QString dir = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(dir)) {
    qCWarning(lcDefaults, "cannot create %s", qPrintable(dir));
    return;
  }
  WriteLock lock(path_);

  // Only this key changes in the file; what other writers put there since we read it stays.
  Json root;
  switch (readFile(root)) {
    case FileState::object: break;
    case FileState::missing:
    case FileState::setAside:
      // Nothing usable on disk: start again from what this run holds, the change included.
      root = foreign_;
      for (const auto& [k, v] : values_) root[k.toStdString()] = encode(v);
      break;
    case FileState::failed:
      qCWarning(lcDefaults, "the change of %s is not saved", key.c_str());
      return;
  }
  if (stored) {
    root[key] = *stored;
  } else {
    root.erase(key);
  }
  const std::string text = fileText(root);

  QByteArray tmp;
  const QByteArray target = QFile::encodeName(path_);
  int fd = createTemporary(path_, tmp);
  if (fd < 0) {
    qCWarning(lcDefaults, "cannot write %s: %s", target.constData(), std::strerror(errno));
    return;
  }
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.constData(), target.constData()) != 0) {
    qCWarning(lcDefaults, "cannot write %s: %s", target.constData(), std::strerror(errno));
    ::unlink(tmp.constData());
  }
}

}  // namespace zv
