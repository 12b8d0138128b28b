#pragma once
// Identity of the application.
namespace tovrel::shared {
inline constexpr const char* kAppName = "tovrel-uploader";
inline constexpr const char* kProductName = "Tovrel Uploader";
inline constexpr const char* kAppVersion = "2.6.2";
inline constexpr const char* kBundleIdentifier = "com.tovrel.desktop-uploader";
// The one window; the close handler and the tray find it by this label.
inline constexpr const char* kMainWindowLabel = "main";
}  // namespace tovrel::shared
