/*
 * Tests the property-list parser: a full plist with a comment, an empty string, the standard
 * entities and an array holding a dict reads into values found by key, and each malformed text is
 * refused with a reason.
 */
#include "audiohost/PropertyList.h"

#include <gtest/gtest.h>

namespace zv::host {
namespace {

TEST(PropertyListTest, ReadsDictionariesArraysStringsAndEntities) {
  const auto plist = parsePropertyList(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment -->
  <key>Name</key><string>A &amp; B &lt;c&gt;</string>
  <key>Empty</key><string/>
  <key>List</key><array><string>x</string><dict><key>k</key><true/></dict></array>
</dict>
</plist>)",
                                       nullptr);
  ASSERT_TRUE(plist);
  EXPECT_EQ(plist->string("Name"), "A & B <c>");
  EXPECT_EQ(plist->string("Empty"), "");
  const PropertyListValue* list = plist->find("List");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].text, "x");
  // An empty <true/> element reads through string() as the text "true".
  EXPECT_EQ(list->items[1].string("k"), "true");
  // string() yields nothing for a value that holds items rather than text.
  EXPECT_FALSE(plist->string("List")) << "not a string";
}

TEST(PropertyListTest, RefusesWhatIsNoPropertyList) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"no plist element", "<dict></dict>"},
      {"truncated", "<plist><dict><key>A</key><string>b</str"},
      {"value without key", "<plist><dict><string>b</string></dict></plist>"},
      {"unknown entity", "<plist><string>&nbsp;</string></plist>"},
      {"unclosed dict", "<plist><dict><key>A</key><string>b</string></plist>"},
      {"nested too deeply", "<plist>" + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "<array>";
         return s;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string error;
    EXPECT_FALSE(parsePropertyList(row.text, &error));
    // Each refusal must come with a reason, not only a null result.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace zv::host
