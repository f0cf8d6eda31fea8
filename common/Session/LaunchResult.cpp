/*
 * Turns a numeric start-up result into text through a fixed table; an unlisted number, such as 5,
 * gives "error".
 */
#include "common/Session/LaunchResult.h"

#include <map>

namespace tarvo {

std::string LaunchResultCode(int result) {
  static const std::map<int, std::string> codes = {
      {0, "OK"},       {2, "no_driver"},  {16, "device_busy"}, {19, "no_device_id"},
      {105, "canceled"}, {-16, "remote_device_busy"},
  };
  const auto found = codes.find(result);
  return found == codes.end() ? "error" : found->second;
}

}  // namespace tarvo
