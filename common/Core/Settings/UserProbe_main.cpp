// A second process for the user settings tests: loads the record of
// (user name, e-mail) the way the service does, prints what it loaded as one
// line of compact JSON, then saves it again. Exit 0 when the save succeeded.
#include <cstdio>

#include "common/Core/JsonText/JsonText.h"
#include "common/Core/Settings/StoredJson.h"
#include "common/Core/Settings/User.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s USER EMAIL\n", argv[0]);
    return 2;
  }
  const auto user = tarvo::Settings::User::Get(argv[1], argv[2]);
  Json::Value loaded(Json::objectValue);
  loaded["email"] = user->GetEmail();
  loaded["id_user"] = user->GetIdUser();
  loaded["hid"] = user->GetHid();
  loaded["ident"] = user->GetIdent();
  loaded["node_id"] = user->GetNodeId();
  loaded["p2p_port"] = user->GetP2PPort();
  loaded["activity"] = user->GetActivity();
  loaded["mappings_db"] = user->GetMappingsDb();
  std::printf("%s\n", tarvo::Core::JsonText::WriteCompact(loaded).c_str());
  return user->Save() ? 0 : 1;
}
