#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The desktop client's part of signing this computer in: registers the node
// at the account server with the data of the service's "request_login"
// ("/nodes/add" with e-mail and password, "/nodes/addbykey" with a token),
// removes and adds it again while the server says it exists (three times at
// most), and hands the certificate to the service ("set_certificate"). Every
// end completes the client's sign-in request once. One per service link; one
// sign-in at a time. Starts on the client's thread; every answer arrives on
// the link's loop. The password and token are kept only while a sign-in
// runs and are wiped when it ends.
namespace tarvo::control {

class CDllController;

class CLoginFsm {
 public:
  enum SubState : uint32_t {
    kIdle = 0,
    kAddByEmail = 1,
    kDeleteByEmail = 2,
    kSetCertificate = 3,
    kAddByKey = 4,
    kDeleteByKey = 5,
  };
  // How far the server's clock may be from ours before a certificate that
  // fails validation is blamed on the local clock.
  static constexpr int64_t kClockToleranceSeconds = 3600;
  static constexpr int kMaxRetries = 3;

  explicit CLoginFsm(CDllController* owner);
  ~CLoginFsm();
  CLoginFsm(const CLoginFsm&) = delete;
  CLoginFsm& operator=(const CLoginFsm&) = delete;

  bool SetNodeInfo(const std::string& name, const std::string& platform, const std::string& hid,
                   const std::string& csr);
  bool HasNodeInfo() const;
  bool LoginByEmail(const std::string& email, const std::string& password, int timeout, int32_t request_id);
  bool LoginByKey(const std::string& token, int timeout, int32_t request_id);
  // Whether e-mail, password or token are still held (tests).
  bool HoldsCredentials() const;
  // {"name", "platform", "hid", "csr"} of the last "request_login".
  Json::Value NodeInfo() const;

  void SetCmdResult(int32_t command_id, const Json::Value& result);
  void SetCmdTimeout(int32_t command_id);

 private:
  bool HasNodeInfoLocked() const;
  bool Start(const std::string& email, const std::string& password, const std::string& token, int timeout,
             int32_t request_id);
  bool SendPost(SubState state);
  bool ResendAddNode();
  bool SendDeleteNode();
  bool SetCertificateInService(const std::string& certificate, const std::string& email);
  void OnAddNodeResult(const Json::Value& result);
  void OnDeleteNodeResult(const Json::Value& result);
  void OnSetCertificateResult(const Json::Value& result);
  int32_t FinishSequence();
  void Finish(const Json::Value& result);
  void FailWithError(const Json::Value& answer, const std::string& name);

  CDllController* owner_;
  mutable std::mutex lock_;
  std::string name_;
  std::string platform_;
  std::string hid_;
  std::string csr_;
  int32_t request_id_ = 0;
  int timeout_ = -1;
  std::string email_;
  std::string password_;
  std::string token_;
  Json::Value stored_answer_;
  uint32_t sub_state_ = kIdle;
  int32_t command_id_ = 0;
  int connection_retries_ = 0;
  int node_exists_count_ = 0;
  std::function<void(int32_t, const Json::Value&)> on_result_;
  std::function<void(int32_t)> on_timeout_;
};

}  // namespace tarvo::control
