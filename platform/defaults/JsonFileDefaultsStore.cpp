#include "platform/defaults/JsonFileDefaultsStore.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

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
// can't be written) the write goes ahead unserialised, as it would fail anyway.
class WriteLock {
 public:
  explicit WriteLock(const QString& path) {
    fd_ = ::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
  QFile file(path_);
  if (!file.exists()) return FileState::missing;
  if (!file.open(QIODevice::ReadOnly)) {
    qCCritical(lcDefaults, "cannot read %s: %s", qPrintable(path_), qPrintable(file.errorString()));
    return FileState::failed;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  root = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (root.is_object()) return FileState::object;

  // Keep what the user had, under a name no earlier copy has.
  QString aside = path_ + QStringLiteral(".unreadable");
  for (int n = 1; QFile::exists(aside); ++n) aside = path_ + QStringLiteral(".unreadable.%1").arg(n);
  if (!QFile::rename(path_, aside)) {
    qCCritical(lcDefaults, "unreadable defaults file %s could not be kept aside", qPrintable(path_));
    return FileState::failed;
  }
  qCWarning(lcDefaults, "unreadable defaults file kept as %s", qPrintable(aside));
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
  const std::string text = root.dump(2) + "\n";

  const QByteArray tmp = QFile::encodeName(path_ + QStringLiteral(".tmp"));
  const QByteArray target = QFile::encodeName(path_);
  int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    qCWarning(lcDefaults, "cannot write %s: %s", tmp.constData(), std::strerror(errno));
    return;
  }
  // The temporary file may predate us with wider permissions; the tokens must not leak.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.constData(), target.constData()) != 0) {
    qCWarning(lcDefaults, "cannot write %s: %s", target.constData(), std::strerror(errno));
    ::unlink(tmp.constData());
  }
}

}  // namespace zv
