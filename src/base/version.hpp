#pragma once
// Product identity shared by every module that reports it.
namespace qvz {
inline constexpr const char* kVersion = "0.11.1";
inline constexpr const char* kServerName = "quillstack-server";
inline constexpr const char* kServiceName = "kestrix-recall";
}  // namespace qvz
