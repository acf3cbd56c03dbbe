#pragma once

// The string and UUID types that the audio-server plug-in interface passes across the boundary
// between the audio host and a plug-in: immutable UTF-8 strings handed out by reference, and
// 16-byte UUIDs. Plain C++, no Qt; header-only, so that the host and every plug-in share one
// definition of the layout. A string created on one side is released on the other with the same
// allocator (the process's malloc).

#include <cstdint>
#include <cstdlib>
#include <cstring>

// An immutable string: a length followed by that many UTF-8 bytes and a terminating zero.
struct ZvString {
  std::size_t length;
};
// A string reference as property data carries it: 8 bytes, owned by whoever received it.
using ZvStringRef = const ZvString*;
static_assert(sizeof(ZvStringRef) == 8);

// A new string holding a copy of `utf8`; null when `utf8` is null or memory is exhausted. The
// caller owns it and releases it with ZvStringRelease.
inline ZvStringRef ZvStringCreateWithUTF8(const char* utf8) {
  if (!utf8) return nullptr;
  const std::size_t length = std::strlen(utf8);
  void* memory = std::malloc(sizeof(ZvString) + length + 1);
  if (!memory) return nullptr;
  auto* string = static_cast<ZvString*>(memory);
  string->length = length;
  std::memcpy(reinterpret_cast<char*>(string + 1), utf8, length + 1);
  return string;
}

// Frees a string made by ZvStringCreateWithUTF8; null is ignored.
inline void ZvStringRelease(ZvStringRef string) {
  std::free(const_cast<ZvString*>(string));
}

// The string's text, zero-terminated; lives as long as the string. "" for null.
inline const char* ZvStringGetUTF8(ZvStringRef string) {
  return string ? reinterpret_cast<const char*>(string + 1) : "";
}

// Whether the string holds exactly the bytes of `utf8`. A null string equals nothing.
inline bool ZvStringEqualsUTF8(ZvStringRef string, const char* utf8) {
  if (!string || !utf8) return false;
  const std::size_t length = std::strlen(utf8);
  return string->length == length && std::memcmp(ZvStringGetUTF8(string), utf8, length) == 0;
}

// A UUID as its 16 bytes in canonical order (the first byte is the first two hex digits).
struct ZvUUID {
  std::uint8_t bytes[16];
  friend constexpr bool operator==(const ZvUUID&, const ZvUUID&) = default;
};
static_assert(sizeof(ZvUUID) == 16);
// A UUID passed by reference (the factory's requested type).
using ZvUUIDRef = const ZvUUID*;
