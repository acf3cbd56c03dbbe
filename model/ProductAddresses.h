#pragma once

// The product's public addresses. No test reaches them: tests point the settings at loopback peers.
namespace zv::product {

inline constexpr char kWebHost[] = "https://zorvane.app";
inline constexpr char kBackendURL[] = "wss://api.zorvane.app";
inline constexpr char kSupportEmail[] = "support@zorvane.app";

}  // namespace zv::product
