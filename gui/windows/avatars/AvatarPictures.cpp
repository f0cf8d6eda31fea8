/*
 * Finds the picture file for an account and has missing ones downloaded. A finished download comes
 * back on the loader's thread, which clears the cached image and then queues the redraw for the
 * window thread.
 */
#include "gui/windows/avatars/AvatarPictures.h"

#include "gui/windows/images/ImageCache.h"
#include "platform/text/Unicode.h"
#include "platform/ui/window/WindowThread.h"

CAvatarPictures::CAvatarPictures(std::shared_ptr<CGravatarLoader> loader,
                                 std::shared_ptr<tarvo::gui::CTaskManager> tasks,
                                 std::function<void()> pictures_changed)
    : loader_(std::move(loader)), tasks_(std::move(tasks)), pictures_changed_(std::move(pictures_changed)) {}

std::u16string CAvatarPictures::GetAvatarPath(const std::u16string& email) {
  TARVO_CHECK_ON_WINDOW_THREAD();
  if (email.empty()) return {};
  const std::string address = platform::text::Utf16ToUtf8(email);
  const std::filesystem::path picture = loader_->GetAvatarPath(address);
  if (!picture.empty()) return picture.u16string();
  // insert reports true only for an address not yet in asked_, so later redraws skip the request.
  if (asked_.insert(address).second) loader_->NeedAvatar(address, OnPictureStored(), false);
  return {};
}

void CAvatarPictures::ReloadAll() {
  TARVO_CHECK_ON_WINDOW_THREAD();
  loader_->ReloadAll(OnPictureStored());
}

CGravatarLoader::Callback CAvatarPictures::OnPictureStored() {
  // This object holds the loader, so a strong reference in a callback the loader keeps would tie
  // both in a cycle.
  std::weak_ptr<CAvatarPictures> weak = weak_from_this();
  return [weak](const std::string&, const std::filesystem::path& picture) {
    auto self = weak.lock();
    if (!self) return;
    // A newer file of the same name: the cache must read it again.
    CPngCache::Instance().ForgetFile(picture.u16string());
    // Captures weak, not self, so a waiting task does not prolong this object's life.
    self->tasks_->Queue([weak] {
      if (auto alive = weak.lock()) alive->pictures_changed_();
    });
  };
}
