/*
 * Tests the typed reads shared by defaults stores, and how JsonFileDefaultsStore handles its file.
 * Values of every kind survive a restart, and each write merges only its own key into what is on
 * disk. Files it can't read, or must not take as they are, are kept aside whole or narrowed to the
 * owner. The fixture points at a nested file in a temporary folder and gives helpers to write,
 * read and inspect it.
 */
#include "platform/defaults/JsonFileDefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

namespace zv {
namespace {

TEST(DefaultsStore, TypedReadsConvertOnlyExactly) {
  struct Row {
    const char* name;
    DefaultsValue stored;
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInteger;
    std::optional<double> asNumber;
    bool isString;
  };
  // boolean accepts true and the integers 0 and 1 only. integer accepts whole doubles in range
  // (12.0 gives 12) but not 12.5 or 1e300. number accepts any numeric kind. Strings and data never
  // convert.
  const Row rows[] = {
      {"true", true, true, 1, 1.0, false},
      {"integer 1", std::int64_t(1), true, 1, 1.0, false},
      {"integer 0", std::int64_t(0), false, 0, 0.0, false},
      {"integer 2", std::int64_t(2), std::nullopt, 2, 2.0, false},
      {"whole double", 12.0, std::nullopt, 12, 12.0, false},
      {"fractional double", 12.5, std::nullopt, std::nullopt, 12.5, false},
      {"huge double", 1e300, std::nullopt, std::nullopt, 1e300, false},
      {"string", QStringLiteral("9"), std::nullopt, std::nullopt, std::nullopt, true},
      {"data", QByteArray("x"), std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryDefaultsStore store({{"k", row.stored}});
    EXPECT_EQ(store.boolean("k"), row.asBool);
    EXPECT_EQ(store.integer("k"), row.asInteger);
    EXPECT_EQ(store.number("k"), row.asNumber);
    EXPECT_EQ(store.string("k").has_value(), row.isString);
  }
  MemoryDefaultsStore empty;
  EXPECT_FALSE(empty.boolean("absent"));
  EXPECT_FALSE(empty.contains("absent"));
}

class JsonFileDefaultsStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path() const { return dir.filePath("config/zorvane/defaults.json"); }

  nlohmann::json readFile() const {
    QFile f(path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    // With exceptions off, bad text yields a discarded value instead of throwing, so a broken file
    // fails the comparison instead of ending the test.
    return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
  }
  void writeFile(const nlohmann::json& root) const { writeText(QByteArray::fromStdString(root.dump(2))); }
  void writeText(const QByteArray& text) const {
    // Creates config/zorvane first, since the file sits two folders deep.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(text), text.size());
  }
  static QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static mode_t mode(const QString& file) {
    struct stat st {};
    // lstat reports a link as a link, not as its target. A missing file gives 0, which matches no
    // expected mode.
    return ::lstat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode : 0;
  }
};

// `depth` arrays nested in one another around `inner`.
QByteArray nested(int depth, const QByteArray& inner = {}) {
  // For example, nested(2, "1") is "[[1]]".
  return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

TEST_F(JsonFileDefaultsStoreTest, EveryIntegerComesBackAsTheSameInteger) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^53 + 1 has no exact double, so it only survives if integers are never stored through a
  // double; kMax and kMin check both ends of the range.
  const std::int64_t values[] = {0, 1, 9, 1179648, (std::int64_t(1) << 53) + 1, kMax, -1, kMin};
  {
    JsonFileDefaultsStore store(path());
    for (std::int64_t v : values) store.setInteger(QString::number(v), v);
  }
  JsonFileDefaultsStore again(path());
  for (std::int64_t v : values) {
    SCOPED_TRACE(v);
    const auto stored = again.value(QString::number(v));
    ASSERT_TRUE(stored);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(*stored));
    EXPECT_EQ(std::get<std::int64_t>(*stored), v);
  }
}

TEST_F(JsonFileDefaultsStoreTest, AWriteChangesOnlyItsOwnKeyAndKeepsWhatOthersWroteMeanwhile) {
  JsonFileDefaultsStore running(path());
  running.setString("zv.backend.url.v1", "wss://old.example");
  running.setString("zv.session.token.v1", "t0");
  running.setString("zv.session.refresh.v1", "r0");
  running.setBool("zv.monitor.agent.v1", true);

  // Edited by hand while the application runs: an address changed, a key added, one removed.
  nlohmann::json edited = readFile();
  edited["zv.backend.url.v1"] = "ws://127.0.0.1:9";
  edited["added.by.hand"] = {1, 2};
  edited.erase("zv.monitor.agent.v1");
  writeFile(edited);

  running.setString("zv.session.token.v1", "t1");  // a token refresh
  running.remove("zv.session.refresh.v1");
  EXPECT_EQ(running.string("zv.backend.url.v1"), "wss://old.example");  // seen at the next start

  JsonFileDefaultsStore next(path());
  // The file keeps the hand-edited address, the added key and the hand removal, plus the running
  // store's new token and its own removal: each write applies only its own key onto the file as it
  // is now.
  EXPECT_EQ(next.string("zv.backend.url.v1"), "ws://127.0.0.1:9");
  EXPECT_EQ(next.string("zv.session.token.v1"), "t1");
  EXPECT_FALSE(next.contains("zv.session.refresh.v1"));
  EXPECT_FALSE(next.contains("zv.monitor.agent.v1"));
  EXPECT_EQ(readFile()["added.by.hand"], nlohmann::json({1, 2}));

  // A file gone meanwhile gets back everything the running store holds.
  ASSERT_TRUE(QFile::remove(path()));
  running.setString("zv.session.token.v1", "t2");
  JsonFileDefaultsStore restored(path());
  EXPECT_EQ(restored.string("zv.session.token.v1"), "t2");
  EXPECT_EQ(restored.string("zv.backend.url.v1"), "wss://old.example");
}

TEST_F(JsonFileDefaultsStoreTest, CopyStoredCopiesAValueOfUnknownShapeAsFound) {
  // The file holds "list" as an array with one object, and "text" as a plain string.
  writeFile({{"list", {{{"name", "Mine"}}}}, {"text", "x"}});
  JsonFileDefaultsStore store(path());
  // copyStored copies the stored JSON value under the new key as it is. It returns false for an
  // absent key and then writes nothing.
  EXPECT_TRUE(store.copyStored("list", "aside"));
  EXPECT_TRUE(store.copyStored("text", "aside.text"));
  EXPECT_FALSE(store.copyStored("absent", "aside.absent"));
  EXPECT_EQ(readFile()["aside"], nlohmann::json::parse(R"([{"name": "Mine"}])"));
  EXPECT_EQ(JsonFileDefaultsStore(path()).string("aside.text"), "x");
  EXPECT_FALSE(readFile().contains("aside.absent"));
}

TEST_F(JsonFileDefaultsStoreTest, EveryKindSurvivesARestartAndTheFileIsPrivate) {
  {
    JsonFileDefaultsStore store(path());
    store.setBool("b", true);
    store.setInteger("i", 1572864);
    // 0.0 is whole, to check the double kind below. 1.7e9 + 0.25 needs every bit of precision. The
    // string holds non-ASCII text, a quote and a line break, and the data holds a NUL and 0xff.
    store.setDouble("d", 0.0);
    store.setDouble("e", 1.7e9 + 0.25);
    store.setString("s", QStringLiteral("tök\"en\n"));
    store.setData("x", QByteArray("\0\xff[]", 4));
    store.setString("gone", "soon");
    store.remove("gone");
  }
  JsonFileDefaultsStore again(path());
  EXPECT_EQ(again.boolean("b"), true);
  EXPECT_EQ(again.integer("i"), 1572864);
  // A double keeps its kind even when it is whole.
  ASSERT_TRUE(again.value("d"));
  EXPECT_TRUE(std::holds_alternative<double>(*again.value("d")));
  EXPECT_EQ(again.number("e"), 1.7e9 + 0.25);
  EXPECT_EQ(again.string("s"), QStringLiteral("tök\"en\n"));
  EXPECT_EQ(again.data("x"), QByteArray("\0\xff[]", 4));
  EXPECT_FALSE(again.contains("gone"));

  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  // The file is readable and writable by its owner only, and no temporary file is left after the
  // saves.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(QFile::exists(path() + ".tmp"));
}

TEST_F(JsonFileDefaultsStoreTest, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  QDir().mkpath(QFileInfo(path()).absolutePath());
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("{\"zv.session.token.v1\": \"abc\"");  // cut short
  f.close();

  JsonFileDefaultsStore store(path());
  // Nothing from the broken file is taken, not even a key that appears whole in it.
  EXPECT_FALSE(store.contains("zv.session.token.v1"));
  QFile aside(path() + ".unreadable");
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  // The broken bytes are kept as they were, under the name with ".unreadable" added.
  EXPECT_EQ(aside.readAll(), QByteArray("{\"zv.session.token.v1\": \"abc\""));

  store.setString("k", "v");
  // The next write starts a new, readable file.
  EXPECT_EQ(JsonFileDefaultsStore(path()).string("k"), QStringLiteral("v"));
}

TEST_F(JsonFileDefaultsStoreTest, ValuesOfUnknownShapeAreSkippedAndTheRestRead) {
  QDir().mkpath(QFileInfo(path()).absolutePath());
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // null and [1] have no known shape, and "***" is bad Base64. "AAE=" decodes to the bytes 0 and
  // 1, and 18446744073709551615 is above the int64 range.
  f.write(R"({"a": null, "b": [1], "c": {"data": "***"}, "d": {"data": "AAE="}, "e": 18446744073709551615, "f": 3})");
  f.close();

  JsonFileDefaultsStore store(path());
  EXPECT_FALSE(store.contains("a"));
  EXPECT_FALSE(store.contains("b"));
  EXPECT_FALSE(store.contains("c"));
  EXPECT_EQ(store.data("d"), QByteArray("\0\1", 2));
  EXPECT_FALSE(store.integer("e"));  // beyond the integer range
  EXPECT_EQ(store.integer("f"), 3);

  // What this store can't read is written back as it was; a key set anew replaces it.
  store.setInteger("c", 7);
  QFile again(path());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  const QByteArray text = again.readAll();
  EXPECT_TRUE(text.contains("\"a\": null")) << text.constData();
  EXPECT_TRUE(text.contains("\"b\": [")) << text.constData();
  EXPECT_EQ(JsonFileDefaultsStore(path()).integer("c"), 7);
}

TEST_F(JsonFileDefaultsStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  QDir().mkpath(path());  // a folder where the file should be: it exists and can't be read
  JsonFileDefaultsStore store(path());
  store.setString("k", "v");
  // The write is kept in memory only, and the folder is left in place.
  EXPECT_EQ(store.string("k"), QStringLiteral("v"));  // kept in memory
  EXPECT_TRUE(QFileInfo(path()).isDir());
}

TEST_F(JsonFileDefaultsStoreTest, EveryUnreadableFileIsKeptUnderItsOwnName) {
  QDir().mkpath(QFileInfo(path()).absolutePath());
  // Two broken files in turn. The second copy gets ".1" added instead of replacing the first.
  for (const char* content : {"first", "second"}) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    JsonFileDefaultsStore store(path());
  }
  QFile first(path() + ".unreadable"), second(path() + ".unreadable.1");
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  ASSERT_TRUE(second.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), "first");
  EXPECT_EQ(second.readAll(), "second");
}

// Files the store must not take as they are. Each is kept aside whole, or read and narrowed to the
// owner; the store starts, and its next change is saved in a private regular file.
TEST_F(JsonFileDefaultsStoreTest, AFileItMustNotTrustIsKeptAsideOrNarrowedAndTheStoreStarts) {
  const QByteArray withToken = R"({"zv.session.token.v1": "t0"})";
  const QString victim = dir.filePath("victim");
  struct Row {
    const char* name;
    std::function<void()> make;
    bool keptAside;
    // Runs checks on the store just opened, before its first write.
    std::function<void(const JsonFileDefaultsStore&)> atStart = {};
  };
  // Rows: too deep or too large, kept aside whole. Readable by others, read and narrowed to 0600.
  // A link placed at the ".tmp" name, read as usual, with the link's target left untouched. A
  // FIFO, kept aside as a FIFO.
  const Row rows[] = {
      {"nested 100,000 deep",
       [&] { writeText("{\"future.key\": " + nested(100'000) + R"(, "zv.session.token.v1": "t0"})"); }, true},
      {"nested one level past the limit",
       [&] { writeText("{\"future.key\": " + nested(JsonFileDefaultsStore::kMaxDepth) + "}"); }, true},
      {"larger than the limit",
       [&] {
         QByteArray text = R"({"zv.session.token.v1": "t0", "k": ")";
         // Pads the "k" string so the whole text is kMaxFileBytes + 1 bytes, one over the limit.
         text += QByteArray(qsizetype(JsonFileDefaultsStore::kMaxFileBytes) - text.size() - 1, 'x') + "\"}";
         ASSERT_EQ(text.size(), qsizetype(JsonFileDefaultsStore::kMaxFileBytes) + 1);
         writeText(text);
       },
       true},
      {"open to others, holding a token",
       [&] {
         writeText(withToken);
         ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
       },
       false,
       [&](const JsonFileDefaultsStore& store) {
         EXPECT_EQ(store.string("zv.session.token.v1"), "t0");
         EXPECT_EQ(mode(path()) & 0777, 0600u) << "narrowed as soon as it is read";
       }},
      {"a link where the old temporary name was",
       [&] {
         writeText(withToken);
         QFile f(victim);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("someone else's");
         f.close();
         ASSERT_TRUE(QFile::link(victim, path() + ".tmp"));
       },
       false,
       [&](const JsonFileDefaultsStore& store) { EXPECT_EQ(store.string("zv.session.token.v1"), "t0"); }},
      {"a FIFO",
       [&] {
         QDir().mkpath(QFileInfo(path()).absolutePath());
         ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(dir.filePath("config")).removeRecursively();
    QFile::remove(victim);
    row.make();
    // The type is read before the store opens, since keeping aside moves the file.
    const mode_t foundType = mode(path()) & S_IFMT;
    // Only a regular file is read: opening a FIFO for reading with no writer would block.
    const QByteArray found = foundType == S_IFREG ? contents(path()) : QByteArray();
    {
      JsonFileDefaultsStore store(path());
      if (row.atStart) row.atStart(store);
      if (row.keptAside) {
        EXPECT_FALSE(store.contains("zv.session.token.v1"));
        // Kept whole, as what it was.
        EXPECT_EQ(mode(path() + ".unreadable") & S_IFMT, foundType);
        if (foundType == S_IFREG) {
          EXPECT_TRUE(contents(path() + ".unreadable") == found);
        }
      } else {
        EXPECT_FALSE(QFile::exists(path() + ".unreadable"));
      }
      store.setString("k", "v");
    }
    EXPECT_EQ(JsonFileDefaultsStore(path()).string("k"), "v");
    // Exactly a regular file with mode 0600, so neither a link nor a FIFO is left at the path.
    EXPECT_EQ(mode(path()), S_IFREG | 0600);
    if (QFileInfo::exists(victim)) {
      EXPECT_EQ(contents(victim), "someone else's");
    }
    // Only the file and its lock are left beside what was kept aside.
    QStringList left = QDir(QFileInfo(path()).absolutePath()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // The temporary name is ignored whether or not something is still there.
    left.removeAll("defaults.json.tmp");
    EXPECT_EQ(left.join(' ').toStdString(), row.keptAside ? "defaults.json defaults.json.lock defaults.json.unreadable"
                                                          : "defaults.json defaults.json.lock");
  }
}

// Nesting up to the limit is read, and written back no bigger than it came: the file's size never
// grows with the depth of what it holds.
TEST_F(JsonFileDefaultsStoreTest, AValueNestedToTheLimitIsKeptAndRewrittenAtItsOwnSize) {
  // wide holds 5001 ones separated by commas, so the value is mostly width. With the outer object,
  // kMaxDepth - 1 arrays reach the limit exactly.
  QByteArray wide = "1";
  for (int i = 0; i < 5000; ++i) wide += ",1";
  const QByteArray value = nested(JsonFileDefaultsStore::kMaxDepth - 1, wide);
  writeText("{\"future.key\":" + value + "}");
  const qsizetype before = contents(path()).size();

  JsonFileDefaultsStore store(path());
  EXPECT_TRUE(store.hasStored("future.key"));
  store.setString("k", "v");
  const QByteArray after = contents(path());
  // The rewrite grows by less than 100 bytes, about the new "k" entry, not by anything per level
  // of depth.
  EXPECT_LT(after.size(), before + 100);
  EXPECT_EQ(readFile()["future.key"], nlohmann::json::parse(value.toStdString()));
  EXPECT_FALSE(QFile::exists(path() + ".unreadable"));
}

}  // namespace
}  // namespace zv
