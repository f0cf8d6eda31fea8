#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "common/JSON/Connection.h"
#include "common/Session/SessionInfo.h"

namespace tarvo {
namespace IO {
class Transport;
}

// Chat between the nodes of a session: one chat per peer node with its
// history, opened through the account server ("chat_open") and carried over
// a channel the device connector hands over. Launched at construction and
// again at every sign-in, when it announces every known chat anew.
//
// Any thread may call any operation; the chat manager serialises them under
// its own lock and never calls the delegate's notifications while it holds
// it (except ChatMessageStatusChanged, called from Launch).
class Session::ChatManager {
 public:
  // Implemented by the session.
  class Delegate : public Session::Info {
   public:
    // True while the session is signed in and activated.
    virtual bool ChatIsOnline() = 0;
    // The node's status word, "onl", "off" or "del"; empty when unknown.
    virtual std::string ChatWantsNodeStatus(const std::string& node_id) = 0;
    // Sends `request` to the account server as a request with an
    // acknowledgement. False (and no callback ever runs) without a link or
    // while the session is inactive.
    virtual bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::PacketHandler on_ack,
                                    JSON::Connection::PacketHandler on_response,
                                    JSON::Connection::ErrorHandler on_failure) = 0;
    // "chat_status" {"nid", "status"} to every desktop client.
    virtual void ChatStatusChanged(const std::string& node_id, const std::string& status) = 0;
    // "chat_msg" {"nid", "msg"}: a new message of either side, or a changed
    // delivery status.
    virtual void ChatMessageReceived(const std::string& node_id, const Json::Value& message) = 0;
    // "chat_status" {"nid", "status", "msg": history}.
    virtual void ChatMessageStatusChanged(const std::string& node_id, const std::string& status,
                                          const Json::Value& history) = 0;
  };

  virtual ~ChatManager() = default;

  // Keeps `delegate` until Terminate and re-announces every known chat;
  // false when it is gone already. The delegate is kept weakly, and each
  // call into it keeps it for as long as that call runs, so a call that
  // Terminate gave up waiting for cannot outlive it: whatever the delegate
  // reaches must live as long as it does (the session hands in a reference
  // to the whole session).
  virtual bool Launch(std::weak_ptr<Delegate> delegate) = 0;
  // Closes every chat channel, cancels the requests and forgets the
  // delegate, then waits, with a bound, for the calls into it still under
  // way on other threads; the chats and their histories stay. A notice
  // already queued on the delegate's loop still reaches it.
  virtual void Terminate() = 0;

  // The desktop client's "chat_open": asks the account server for a channel
  // unless the chat is busy already.
  virtual bool Gui_OpenChat(const std::string& node_id) = 0;
  // The desktop client's "chat_msg": stores the message and sends it when
  // the chat is ready; false when it was not sent now.
  virtual bool Gui_SendMsg(const std::string& node_id, const std::string& message_id, const std::string& text) = 0;
  // The desktop client's "chat_ack" with its delivery word ("seen").
  virtual bool Gui_AckMsg(const std::string& node_id, const std::string& message_id, const std::string& status) = 0;
  // The chat's status word and its history as a JSON array; false when
  // there is no chat with the node.
  virtual bool Gui_GetChatHistory(const std::string& node_id, std::string& status, Json::Value& history) = 0;

  // The nodes manager learned a new status word of a node. Optional: a
  // manager without chats ignores it.
  virtual void Node_StatusChanged(const std::string& /*node_id*/, const std::string& /*status*/) {}
  // The device connector established a channel for chat with the node; the
  // chat manager alone reads and writes it from now on.
  virtual bool Channel_HasEstablished(const std::string& node_id, std::shared_ptr<IO::Transport> transport) = 0;
};

}  // namespace tarvo
