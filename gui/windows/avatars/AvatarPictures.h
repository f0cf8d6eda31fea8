#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "gui/windows/TaskManager.h"
#include "gui/windows/avatars/GravatarLoader.h"

// What the rows draw for an account: the picture the loader keeps for its
// address, or nothing yet while a download is asked for; when a picture
// lands on disk, its old image leaves the picture cache and the lists are
// shown again on the window thread. Made by make_shared; the loader's
// callbacks hold it weakly. Window thread, except the callback.
class CAvatarPictures : public std::enable_shared_from_this<CAvatarPictures> {
 public:
  CAvatarPictures(std::shared_ptr<CGravatarLoader> loader, std::shared_ptr<tarvo::gui::CTaskManager> tasks,
                  std::function<void()> pictures_changed);

  // The stored picture of the address, or empty (the row then draws its
  // generated picture). The first time an address has none, the loader is
  // asked for it; after that its own retries bring it, so that redrawing
  // the rows never sends the service one request after another.
  std::u16string GetAvatarPath(const std::u16string& email);
  // Fetches every known address's picture again.
  void ReloadAll();

 private:
  // Runs on the loader's thread.
  CGravatarLoader::Callback OnPictureStored();

  const std::shared_ptr<CGravatarLoader> loader_;
  const std::shared_ptr<tarvo::gui::CTaskManager> tasks_;
  const std::function<void()> pictures_changed_;
  std::set<std::string> asked_;  // window thread only
};
