/*
 * Saves snapshots of the state on a loop of its own, so callers of Write do not wait for the disk.
 * Only the newest snapshot is held; posted tasks keep a weak pointer, so a queued write does not
 * keep the writer alive.
 */
#include "tools/account-server/StateWriter.h"

#include "common/Core/LoopCheck.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"

namespace tarvo::AccountServer {

std::shared_ptr<StateWriter> StateWriter::Create(std::string path) {
  return std::make_shared<StateWriter>(std::move(path));
}

StateWriter::StateWriter(std::string path) : path_(std::move(path)), loop_(Core::WorkLoop::Create("account-state")) {
  loop_->Launch(1);
}

StateWriter::~StateWriter() { loop_->Terminate(false); }

void StateWriter::Write(Json::Value snapshot) {
  bool queued = false;
  {
    std::lock_guard lock(lock_);
    queued = newest_.has_value();
    newest_ = std::move(snapshot);
  }
  if (queued) return;  // the write already queued takes this snapshot
  std::weak_ptr<StateWriter> weak = weak_from_this();
  loop_->Post([weak] {
    if (auto self = weak.lock()) self->WriteNewest();
  });
}

// Waits for its own WriteNewest on the loop; with nothing pending it returns without writing.
void StateWriter::Flush() {
  std::weak_ptr<StateWriter> weak = weak_from_this();
  loop_->PostAndWait([weak] {
    if (auto self = weak.lock()) self->WriteNewest();
  });
}

void StateWriter::WriteNewest() {
  TARVO_CHECK_ON_LOOP(loop_);
  TARVO_LOGGER(logger);
  std::optional<Json::Value> snapshot;
  {
    std::lock_guard lock(lock_);
    // Taken out under the lock, written after it: a Write during the file work finds the slot
    // empty and queues another.
    snapshot.swap(newest_);
  }
  if (!snapshot) return;
  if (!Core::Tools::WriteFileAtomically(path_, JSON::ToStyledString(*snapshot), 0600)) {
    logger.Error("cannot write the state file %s", path_.c_str());
  }
}

}  // namespace tarvo::AccountServer
