/*
 * Keeps one PNG file per address and picture size and downloads it again 6 hours after the last
 * attempt. Public calls do little on the caller's thread: they queue work for a loop or read maps
 * shared with it, while the blocking fetch, the checks and the disk writes run on the loop. A
 * request looks at the recorded path, then at the file on disk, and turns to the service when
 * neither will do. One mutex guards the shared maps and is let go before a fetch or a callback.
 * HttpsGet turns an asynchronous request into a blocking one that HttpsGetCancel can end from
 * another thread.
 */
#include "gui/windows/avatars/GravatarLoader.h"

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>

#include "common/Core/Config/Config.h"
#include "common/Core/LoopCheck.h"
#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/System/DataFolder.h"
#include "common/Core/Tools.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/https/HTTPS.h"
#include "gui/windows/Scaling.h"

namespace fs = std::filesystem;
using tarvo::Core::WorkLoop;

namespace {

// Sides above this are no avatar.
constexpr uint32_t kMaxPictureSide = 1024;
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The caller makes sure that four bytes lie at `at`. Each goes through uint8_t first, since a
// signed char of 0x80 or above would spread its sign over the higher bytes. The bytes 00 00 01 02
// give 258.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// Converted to the system clock's epoch, so that the result can be compared with Clock::Now(). On
// failure the 0 means nothing; the caller has to look at `error`.
int64_t LastWriteSeconds(const fs::path& file, std::error_code& error) {
  const auto written = fs::last_write_time(file, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(written);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

void SetLastWriteSeconds(const fs::path& file, int64_t seconds) {
  const std::chrono::sys_seconds when{std::chrono::seconds(seconds)};
  std::error_code ignored;
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when), ignored);
}

}  // namespace

// Queued tasks hold weak pointers, so a task left over after the loader's end finds nothing to
// lock and does nothing.
class CGravatarLoader::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Options options)
      : folder_(options.folder / "gravatars" / std::to_string(options.size)),
        size_(options.size),
        clock_(std::move(options.clock)),
        fetch_(std::move(options.fetch)),
        cancel_fetch_(std::move(options.cancel_fetch)),
        loop_(WorkLoop::Create("gui:gravatars")) {
    std::error_code ignored;
    fs::create_directories(folder_, ignored);
  }

  // The loop's thread may be in a fetch that then records its outcome under
  // the mutex: the fetch is cancelled, and the loop is ended (waiting for
  // its thread) only after the mutex is let go, with nothing new queued.
  void Shutdown() {
    if (cancel_fetch_) cancel_fetch_();
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      for (auto& [email, handle] : pending_) {
        // A handle of 0 stands for a request posted to the loop directly, which the clock knows
        // nothing of.
        if (handle != 0) clock_->Cancel(loop_, handle);
      }
      pending_.clear();
    }
    // The loop is started by the first request, so a loader that was never asked has none to end.
    if (loop_->IsActive()) loop_->Terminate(true);
  }

  // Window thread.
  void Request(const std::string& email, Callback callback, bool force) {
    std::weak_ptr<Impl> weak = shared_from_this();
    std::lock_guard guard(lock_);
    if (!ActiveLoop()) return;
    loop_->Post([weak, email, callback = std::move(callback), force] {
      if (auto self = weak.lock()) self->NeedAvatar(email, callback, force);
    });
  }

  fs::path PathOf(const std::string& email) const {
    std::lock_guard guard(lock_);
    const auto known = known_.find(email);
    return known == known_.end() ? fs::path() : known->second;
  }

  // Returns a copy, because ReloadAll calls LaunchHttpRequest for each address and that takes the
  // same non-recursive mutex.
  std::vector<std::string> KnownAddresses() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> addresses;
    for (const auto& [email, path] : known_) addresses.push_back(email);
    return addresses;
  }

  // Keeps at most one queued request per address. A delayed request gives way to whatever is
  // queued already; an immediate one replaces a delayed one but is dropped when another immediate
  // one waits, and then the callback given first is the one that hears. Takes the lock itself, so
  // callers must not hold it.
  void LaunchHttpRequest(int64_t delay_seconds, const std::string& email, const Callback& callback) {
    TARVO_LOGGER(logger);
    std::weak_ptr<Impl> weak = shared_from_this();
    auto task = [weak, email, callback] {
      if (auto self = weak.lock()) self->DoHttpRequest(email, callback);
    };
    std::lock_guard guard(lock_);
    if (!ActiveLoop()) return;
    const auto pending = pending_.find(email);
    if (delay_seconds > 0) {
      if (pending != pending_.end()) {
        logger.Trace("http request for %s is already in queue", email.c_str());
        return;
      }
      logger.Trace("enqueue delayed http request for %s", email.c_str());
      pending_[email] = clock_->PostDelayed(loop_, static_cast<uint64_t>(delay_seconds) * 1000, std::move(task));
      return;
    }
    if (pending != pending_.end() && pending->second == 0) {
      logger.Trace("http request for %s is already in queue", email.c_str());
      return;
    }
    if (pending != pending_.end()) {
      logger.Trace("cancel previous delayed request for %s", email.c_str());
      clock_->Cancel(loop_, pending->second);
    }
    logger.Trace("enqueue http request for %s", email.c_str());
    // Stored under the same lock that DoHttpRequest needs to erase it, so even a task that starts
    // at once erases it afterwards. A 0 left behind would make later requests for the address look
    // queued for good.
    pending_[email] = 0;
    loop_->Post(std::move(task));
  }

 private:
  // Under the lock.
  bool ActiveLoop() {
    // Checked first, so that a request coming after Shutdown cannot start the loop again.
    if (stopping_) return false;
    if (!loop_->IsActive()) loop_->Launch(1);
    return loop_->IsActive();
  }

  // The digest is cached without a lock, so this belongs on the loop's thread. Naming the file by
  // the digest keeps slashes and dots in an address out of the path.
  fs::path PictureFile(const std::string& email) {
    auto digest = digests_.find(email);
    if (digest == digests_.end()) digest = digests_.emplace(email, tarvo::Core::Tools::Md5Hex(email)).first;
    return folder_ / (digest->second + ".png");
  }

  void Record(const std::string& email, const fs::path& path) {
    std::lock_guard guard(lock_);
    known_[email] = path;
  }

  // Runs on the loop and calls back without the lock, so a callback may ask for the recorded path.
  void NeedAvatar(const std::string& email, const Callback& callback, bool force) {
    TARVO_CHECK_ON_LOOP(loop_);
    TARVO_LOGGER(logger);
    if (force) {
      // The empty path hides the old picture from GetAvatarPath but keeps the address among those
      // ReloadAll goes through.
      Record(email, {});
      LaunchHttpRequest(0, email, callback);
      return;
    }
    // Three cases: no value for an address not recorded yet, an empty path for one whose picture
    // is still to be loaded, and a path ready for use.
    std::optional<fs::path> known;
    {
      std::lock_guard guard(lock_);
      if (auto entry = known_.find(email); entry != known_.end()) known = entry->second;
    }
    if (known && !known->empty()) {
      logger.Trace("already have path for email %s", email.c_str());
      callback(email, *known);
      return;
    }
    if (known) {
      logger.Trace("email %s is known but we need to load avatar", email.c_str());
      LaunchHttpRequest(0, email, callback);
      return;
    }
    const fs::path file = PictureFile(email);
    std::error_code error;
    if (!fs::exists(file, error)) {
      logger.Trace("avatar file does not exist yet for %s", email.c_str());
      LaunchHttpRequest(0, email, callback);
      return;
    }
    const auto size = fs::file_size(file, error);
    if (error || size == 0 || size == static_cast<uintmax_t>(-1)) {
      logger.Trace("unable to stat file for %s", email.c_str());
      fs::remove(file, error);
      LaunchHttpRequest(0, email, callback);
      return;
    }
    logger.Trace("let's check modification time for %s", email.c_str());
    const int64_t now = clock_->Now();
    int64_t written = LastWriteSeconds(file, error);
    // An unreadable time counts as one second in the future: the age becomes -1 and the file is
    // treated as outdated.
    if (error) written = now + 1;
    const int64_t age = now - written;
    // A file 7200 seconds old is fresh and is refreshed in 21600 - 7200 = 14400 seconds. At
    // exactly 21600 it is outdated, so the delay is at least 1 and cannot turn into an immediate
    // request.
    if (age >= 0 && age < kRefreshSeconds) {
      logger.Trace("last write time for %s is within limits", email.c_str());
      Record(email, file);
      LaunchHttpRequest(kRefreshSeconds - age, email, callback);
      callback(email, file);
      return;
    }
    logger.Trace("file for %s exists but outdated", email.c_str());
    // Handed over but not recorded: GetAvatarPath stays empty until a download has been written,
    // and the callback is then called a second time.
    callback(email, file);
    LaunchHttpRequest(0, email, callback);
  }

  void DoHttpRequest(const std::string& email, const Callback& callback) {
    TARVO_CHECK_ON_LOOP(loop_);
    TARVO_LOGGER(logger);
    {
      std::lock_guard guard(lock_);
      // Erased before the fetch, since the entry would otherwise make the LaunchHttpRequest at the
      // end of each outcome return early and stop the refreshing. A ReloadAll during the fetch may
      // add a new entry, which then takes the place of the delayed one.
      pending_.erase(email);
    }
    logger.Trace("do http request of gravatar for %s", email.c_str());
    std::string body;
    // Fetched without the lock, so that GetAvatarPath on the window thread does not wait for the
    // network.
    const int code = fetch_(RequestPath(email, size_), body);
    if (code != 0 || body.empty()) {
      logger.Trace("Failed to get gravatar for email %s (%d)", email.c_str(), code);
      LaunchHttpRequest(kRefreshSeconds, email, callback);
      return;
    }
    logger.Trace("Received gravatar for email %s (%d bytes)", email.c_str(), static_cast<int>(body.size()));
    // Only a PNG picture of an avatar's size ever reaches the decoder.
    if (body.size() > kMaxPictureBytes || !IsAcceptablePicture(body)) {
      logger.Info("the avatar for %s is no PNG picture of an avatar's size; not kept", email.c_str());
      LaunchHttpRequest(kRefreshSeconds, email, callback);
      return;
    }
    const fs::path file = PictureFile(email);
    // In place, a disk that filled up would leave a cut picture that the
    // next look counts as fresh; the old picture stays until the new one
    // is whole.
    if (!tarvo::Core::Tools::WriteFileAtomically(file.string(), body, 0666)) {
      logger.Trace("failed to save file for %s", email.c_str());
      LaunchHttpRequest(kRefreshSeconds, email, callback);
      return;
    }
    // Stamped from the loader's own clock, the one that the age is later measured with.
    SetLastWriteSeconds(file, clock_->Now());
    // Recorded before the callback, so that a listener that redraws at once finds the path.
    Record(email, file);
    LaunchHttpRequest(kRefreshSeconds, email, callback);
    callback(email, file);
  }

  const fs::path folder_;
  const int size_;
  const std::shared_ptr<tarvo::Core::Clock> clock_;
  const Fetch fetch_;
  const std::function<void()> cancel_fetch_;
  std::map<std::string, std::string> digests_;  // loader thread only
  mutable std::mutex lock_;                     // guards the members below
  std::shared_ptr<WorkLoop> loop_;
  // An empty path marks an address whose picture is still to be loaded.
  std::map<std::string, fs::path> known_;
  // The clock's handle of a delayed request, or 0 for one already posted to the loop.
  std::map<std::string, WorkLoop::Handle> pending_;
  bool stopping_ = false;
};

CGravatarLoader::CGravatarLoader(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// The loop is ended here and not in Impl's destructor, because a running task holds a shared
// pointer and could be the last to let Impl go, on the loop's own thread.
CGravatarLoader::~CGravatarLoader() { impl_->Shutdown(); }

std::shared_ptr<CGravatarLoader> CGravatarLoader::Create() {
  const std::string host = tarvo::Core::Config::GetUtf8("gravatar_host", "www.gravatar.com");
  // Shared by both functions below, so it lives as long as either of them and the raw pointer
  // given to HttpsGet stays valid during the fetch.
  auto cancel = std::make_shared<HttpsGetCancel>();
  return std::make_shared<CGravatarLoader>(
      Options{tarvo::Core::Tools::GetDataFolder(false), ScaleX(18), tarvo::Core::Clock::System(),
              [host, cancel](const std::string& path, std::string& body) {
                return HttpsGet(host, "443", path, kMaxPictureBytes, body, cancel.get());
              },
              [cancel] { cancel->Cancel(); }});
}

void CGravatarLoader::NeedAvatar(const std::string& email, Callback callback, bool force) {
  TARVO_LOGGER(logger);
  logger.Trace("request for avatar %s (force? %d)", email.c_str(), force ? 1 : 0);
  impl_->Request(email, std::move(callback), force);
}

fs::path CGravatarLoader::GetAvatarPath(const std::string& email) const { return impl_->PathOf(email); }

// Goes past NeedAvatar, so recorded paths stay in use while the new pictures load. Addresses that
// have had no picture recorded and were not forced are not among them.
void CGravatarLoader::ReloadAll(Callback callback) {
  TARVO_LOGGER(logger);
  logger.Trace("let's reload all known avatars");
  for (const std::string& email : impl_->KnownAddresses()) {
    logger.Trace("try to reload %s", email.c_str());
    impl_->LaunchHttpRequest(0, email, callback);
  }
}

// With "d=404" the service answers 404 for an address without a picture instead of sending a
// default one, so HttpsGet reports a failure.
std::string CGravatarLoader::RequestPath(const std::string& email, int size) {
  return "/avatar/" + tarvo::Core::Tools::Md5Hex(email) + ".png?s=" + std::to_string(size) + "&d=404";
}

bool CGravatarLoader::IsAcceptablePicture(const std::string& body) {
  // Signature, then the first chunk: its length 13 and type "IHDR", then
  // width and height.
  constexpr size_t kSignature = 8;
  // At least 8 + 8 + 13 = 29 bytes, which also keeps the reads below, up to byte 23, inside the
  // body.
  if (body.size() < kSignature + 8 + 13 || body.compare(0, kSignature, kPngSignature, kSignature) != 0) return false;
  if (BigEndian32(body, kSignature) != 13 || body.compare(kSignature + 4, 4, "IHDR") != 0) return false;
  const uint32_t width = BigEndian32(body, kSignature + 8);
  const uint32_t height = BigEndian32(body, kSignature + 12);
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

void HttpsGetCancel::Cancel() {
  std::function<void()> wake;
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    wake = std::move(wake_);
  }
  // Called after the lock is let go, so `wake` runs no foreign code under it.
  if (wake) wake();
}

// The check and the storing share one lock, so a cancel either comes first and is seen here, or
// finds `wake` to call. There is room for one GET at a time.
bool HttpsGetCancel::Begin(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  if (cancelled_) return false;
  wake_ = std::move(wake);
  return true;
}

void HttpsGetCancel::End() {
  std::lock_guard guard(lock_);
  wake_ = nullptr;
}

int HttpsGet(const std::string& host, const std::string& port, const std::string& path, size_t max_body,
             std::string& body, HttpsGetCancel* cancel) {
  // Shared with the handlers, which may still run after a cancel or a time-out has let HttpsGet
  // return.
  struct Reply {
    std::mutex lock;
    int code = 8;
    std::string body;
    tarvo::Core::Semaphore done;
  };
  auto reply = std::make_shared<Reply>();
  // A cancel only ends the waiting here: the reply stays with the request's
  // handlers, and its code says that no complete reply came.
  if (cancel && !cancel->Begin([reply] { reply->done.Post(); })) return 8;
  auto request = tarvo::Net::HTTPS::CreateGet(host, port, path, max_body);
  const bool launched = request && request->Launch(
                                       [reply](unsigned status, const std::string& text) {
                                         {
                                           std::lock_guard guard(reply->lock);
                                           // Statuses up to 399 count as success, so a redirect
                                           // without a body ends as 10 further down.
                                           reply->code = status > 399 ? static_cast<int>(status) : 0;
                                           if (status <= 399) reply->body = text;
                                         }
                                         reply->done.Post();
                                       },
                                       [reply](const std::string& reason) {
                                         {
                                           std::lock_guard guard(reply->lock);
                                           // Told apart by the wording of the reason alone: if
                                           // that text changes, a failed connection is reported as
                                           // 8 instead of 2.
                                           reply->code = reason.starts_with("Failed to connect") ? 2 : 8;
                                         }
                                         reply->done.Post();
                                       });
  request.reset();
  // The request's own time-outs end every exchange; this only bounds a
  // request that never calls back.
  const bool ended = launched && reply->done.TimedWait(120000);
  // Comes before the returns, so that no path leaves a `wake` behind that holds on to this reply.
  if (cancel) cancel->End();
  if (!launched) return 1;
  if (!ended) return 8;
  // Still needed after the wait: a cancel may have ended it while a handler is writing.
  std::lock_guard guard(reply->lock);
  if (reply->code != 0) return reply->code;
  if (reply->body.empty()) return 10;
  // The caller's string is written on success only.
  body = reply->body;
  return 0;
}
