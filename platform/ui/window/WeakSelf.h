#pragma once

#include <memory>

namespace platform::ui {

// Weak references to an object its owner does not keep in a shared pointer
// (a list, a dialog or a window's field held by value or by a unique
// pointer), for the tasks it queues and the native handlers it binds on the
// window thread: a task or handler locks its reference and does nothing
// once the object has gone. Window thread only: the object, its
// tasks and its end all run there, so a task that finds its object runs to
// its end before the object can go. Holding a locked reference does not keep
// the object; the owner alone decides when it ends.
template <typename Owner>
class WeakSelf {
 public:
  explicit WeakSelf(Owner* self) : self_(self, [](Owner*) {}) {}
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  // A reference to the object as `Derived`, one of its own classes.
  template <typename Derived = Owner>
  std::weak_ptr<Derived> Get() const {
    return std::shared_ptr<Derived>(self_, static_cast<Derived*>(self_.get()));
  }
  // Every reference handed out finds nothing from now on; the owner's
  // destructor calls it first, before its members go.
  void Drop() { self_.reset(); }

 private:
  std::shared_ptr<Owner> self_;
};

}  // namespace platform::ui
