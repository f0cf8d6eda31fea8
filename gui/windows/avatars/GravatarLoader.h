#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Core/Clock.h"

// The accounts' pictures from the public avatar service: fetched over HTTPS
// on a loop of their own, kept as PNG files in a per-user folder, refreshed
// every 6 hours; the caller hears through a callback when a picture is on
// disk. Failures never reach the caller: they are logged and tried again
// 6 hours later. NeedAvatar, GetAvatarPath and ReloadAll on the window
// thread; callbacks on the loader's thread.
class CGravatarLoader {
 public:
  // (e-mail as UTF-8, picture file)
  using Callback = std::function<void(const std::string& email, const std::filesystem::path& picture)>;
  // GET of a path with its query on the service; 0 with the body, else an
  // error code or the HTTP status (400 and above).
  using Fetch = std::function<int(const std::string& path_and_query, std::string& body)>;

  static constexpr int64_t kRefreshSeconds = 21600;
  // A picture of 18 to 36 pixels is a few kilobytes; more is no avatar.
  static constexpr size_t kMaxPictureBytes = 256 * 1024;

  struct Options {
    // The pictures lie in `folder` / "gravatars" / the size.
    std::filesystem::path folder;
    int size = 18;
    std::shared_ptr<tarvo::Core::Clock> clock;
    Fetch fetch;
    // Ends a fetch under way, and makes later ones fail at once, when the
    // loader ends: the loader's end waits for its thread, and the program
    // ends it on its window thread.
    std::function<void()> cancel_fetch;
  };

  explicit CGravatarLoader(Options options);
  // The product's loader: the per-user data folder, ScaleX(18), the system
  // clock and the service's host (the machine setting "gravatar_host").
  static std::shared_ptr<CGravatarLoader> Create();
  // Ends the loader's loop; what is still queued is dropped.
  ~CGravatarLoader();
  CGravatarLoader(const CGravatarLoader&) = delete;
  CGravatarLoader& operator=(const CGravatarLoader&) = delete;

  void NeedAvatar(const std::string& email, Callback callback, bool force);
  // The recorded picture, or empty when the address is unknown or its
  // picture is still to be loaded.
  std::filesystem::path GetAvatarPath(const std::string& email) const;
  void ReloadAll(Callback callback);

  // The path and query of an address's picture at `size` pixels.
  static std::string RequestPath(const std::string& email, int size);
  // A body that may be written as a picture: a PNG file's signature and
  // header, of a sane size.
  static bool IsAcceptablePicture(const std::string& body);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What ends the GETs of one caller before their own time-outs do. Any thread.
class HttpsGetCancel {
 public:
  // Ends the GET under way and every later one.
  void Cancel();

 private:
  friend int HttpsGet(const std::string&, const std::string&, const std::string&, size_t, std::string&,
                      HttpsGetCancel*);
  // False once cancelled; else `wake` ends the GET under way when cancelled.
  bool Begin(std::function<void()> wake);
  void End();

  std::mutex lock_;  // guards the two members below
  bool cancelled_ = false;
  std::function<void()> wake_;
};

// GET over HTTPS of `path` on `host` and `port` (443 for the service; the certificate
// checks and proxy settings), with a body of at most `max_body` bytes:
// 0 and the body; 1 when the request could not start, 2 when no connection
// was made, 8 when no complete reply came (or `cancel` ended it), 10 for an
// empty body, or the HTTP status of 400 and above.
int HttpsGet(const std::string& host, const std::string& port, const std::string& path, size_t max_body,
             std::string& body, HttpsGetCancel* cancel = nullptr);
