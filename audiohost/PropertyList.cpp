/*
 * Parses the text of an XML property list into a tree of PropertyListValue by recursive descent,
 * and looks up dictionary entries by key. parsePropertyList makes a Parser that walks the text
 * with one cursor. document() expects a <plist> element holding exactly one value. element() reads
 * dictionaries, arrays and leaves, recursing for nested values. The first error is kept together
 * with the byte offset where it arose.
 */
#include "audiohost/PropertyList.h"

#include <cstring>

namespace zv::host {

std::optional<std::string> PropertyListValue::string(const std::string& key) const {
  const PropertyListValue* value = find(key);
  // An entry of any other kind, such as a nested dict, gives absent just like a missing key.
  if (!value || value->kind != Kind::string) return std::nullopt;
  return value->text;
}

const PropertyListValue* PropertyListValue::find(const std::string& key) const {
  if (kind != Kind::dict) return nullptr;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

namespace {

// A recursive-descent reader over the text. Elements are read as tags and text runs; attributes
// are skipped. Depth is bounded so that a hostile file can't exhaust the stack.
class Parser {
 public:
  // The parser keeps a reference to the text, so the text must outlive it; parsePropertyList only
  // uses it within one expression.
  explicit Parser(const std::string& text) : s_(text) {}

  // Anything after </plist> is not examined.
  std::optional<PropertyListValue> document(std::string* error) {
    skipProlog();
    std::string tag;
    if (!openTag(&tag) || tag != "plist") return fail(error, "no <plist> element");
    auto value = element(0);
    // element() has recorded its reason in error_ by the time it returns absent.
    if (!value) return fail(error, error_);
    if (!closeTag("plist")) return fail(error, "unterminated <plist>");
    return value;
  }

 private:
  static constexpr int kMaxDepth = 32;

  std::optional<PropertyListValue> fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
  }

  void skipSpace() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
  }
  bool startsWith(const char* text) const { return s_.compare(i_, std::strlen(text), text) == 0; }
  void skipPast(const char* end) {
    const auto at = s_.find(end, i_);
    // When the terminator is missing, the cursor goes to the end of the text.
    i_ = at == std::string::npos ? s_.size() : at + std::strlen(end);
  }
  // Declarations, processing instructions and comments before and between elements.
  void skipProlog() {
    for (;;) {
      skipSpace();
      // Because openTag and closeTag call this too, comments and declarations between a dict's
      // keys and values are skipped.
      if (startsWith("<?")) skipPast("?>");
      else if (startsWith("<!--")) skipPast("-->");
      else if (startsWith("<!")) skipPast(">");
      else return;
    }
  }
  // "<name …>" or "<name …/>"; `selfClosing` tells which.
  bool openTag(std::string* name, bool* selfClosing = nullptr) {
    skipProlog();
    // A closing tag is not an opening one; returning false lets the caller try closeTag instead.
    if (i_ >= s_.size() || s_[i_] != '<' || startsWith("</")) return false;
    const auto end = s_.find('>', i_);
    if (end == std::string::npos) return false;
    std::string inside = s_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;
    // For "<true/>" the inside is "true/", which is marked self-closing and named "true"; the name
    // ends at the first white space, so attributes are dropped.
    const bool closed = !inside.empty() && inside.back() == '/';
    if (closed) inside.pop_back();
    *name = inside.substr(0, inside.find_first_of(" \t\r\n"));
    if (selfClosing) *selfClosing = closed;
    return !name->empty();
  }
  bool closeTag(const std::string& name) {
    skipProlog();
    const std::string tag = "</" + name + ">";
    if (!startsWith(tag.c_str())) return false;
    i_ += tag.size();
    return true;
  }
  // Character data up to the next tag, with the five predefined entities decoded.
  std::optional<std::string> text() {
    std::string out;
    while (i_ < s_.size() && s_[i_] != '<') {
      if (s_[i_] != '&') {
        out += s_[i_++];
        continue;
      }
      static constexpr std::pair<const char*, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (const auto& [entity, ch] : kEntities) {
        if (startsWith(entity)) {
          out += ch;
          i_ += std::strlen(entity);
          known = true;
          break;
        }
      }
      // Any entity but the five, such as a numeric one, makes the whole text fail.
      if (!known) return std::nullopt;
    }
    return out;
  }

  std::optional<PropertyListValue> element(int depth) {
    // The child of <plist> is at depth 0, so a value nested deeper than 32 levels is refused.
    if (depth > kMaxDepth) return bad("nested too deeply");
    std::string tag;
    bool selfClosing = false;
    if (!openTag(&tag, &selfClosing)) return bad("expected an element");
    PropertyListValue value;
    if (selfClosing) {  // <true/>, <false/>, <dict/>, <array/>, <string/>
      value.kind = tag == "dict" ? PropertyListValue::Kind::dict
                   : tag == "array" ? PropertyListValue::Kind::array
                                    : PropertyListValue::Kind::string;
      // So <true/> and <false/> keep their tag as their text, while an empty dict, array or string
      // stays empty.
      if (tag != "dict" && tag != "array" && tag != "string") value.text = tag;
      return value;
    }
    if (tag == "dict") {
      value.kind = PropertyListValue::Kind::dict;
      std::string keyTag;
      for (;;) {
        skipProlog();
        // The closing tag is tried first, so an empty dictionary ends at once.
        if (closeTag("dict")) return value;
        if (!openTag(&keyTag) || keyTag != "key") return bad("expected <key> in <dict>");
        auto key = text();
        if (!key || !closeTag("key")) return bad("bad <key>");
        auto entry = element(depth + 1);
        if (!entry) return std::nullopt;
        // Map assignment lets a repeated key keep the later value.
        value.entries[*key] = std::move(*entry);
      }
    }
    if (tag == "array") {
      value.kind = PropertyListValue::Kind::array;
      for (;;) {
        skipProlog();
        if (closeTag("array")) return value;
        auto item = element(depth + 1);
        if (!item) return std::nullopt;
        value.items.push_back(std::move(*item));
      }
    }
    auto content = text();
    // A leaf holds text only: a nested element stops text() at its '<', and the close-tag check
    // then fails.
    if (!content || !closeTag(tag)) return bad("bad <" + tag + ">");
    value.text = std::move(*content);
    return value;
  }

  std::optional<PropertyListValue> bad(const std::string& why) {
    // Only the first error is kept, because the callers further up the recursion call bad() again
    // on the way out.
    if (error_.empty()) error_ = why + " at byte " + std::to_string(i_);
    return std::nullopt;
  }

  const std::string& s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::optional<PropertyListValue> parsePropertyList(const std::string& xml, std::string* error) {
  return Parser(xml).document(error);
}

}  // namespace zv::host
