#pragma once

// The wording of every validation text, in one place. Internal to the
// validators; callers only ever see the formatted results.

#include <string>

#include <boost/format.hpp>

#include "common/protocolv3/Context.h"

namespace tarvo::protocolv3::validate::texts {

inline constexpr char kWrongType[] = "%s has wrong type: %d";
inline constexpr char kEmpty[] = "%s is empty";
inline constexpr char kMinValue[] = "%s minValue violation: %d < %d";
inline constexpr char kMaxValue[] = "%s maxValue violation: %d > %d";
// An integral number that a 32-bit field cannot hold, printed in full.
inline constexpr char kOutOfRange[] = "%s is out of 32-bit range: %s";
inline constexpr char kInvalidString[] = "%s has invalid value: %s";
inline constexpr char kInvalidInt[] = "%s has invalid value: %d";
inline constexpr char kWrongSize[] = "%s should be size of %d";
inline constexpr char kEmptyObject[] = "%s is empty object (%s)";
inline constexpr char kMissingMember[] = "%s is missing (key '%s')";
inline constexpr char kMissingMeta[] = "missing meta <%s>";
inline constexpr char kWrongCommand[] = "wrong command %s";
inline constexpr char kNotInValidSet[] = "error is not in valid set: %s";
inline constexpr char kInInvalidSet[] = "error is in invalid set: %s";
inline constexpr char kEmptyMessage[] = "empty object";
// Name under which a message that is not an object is reported.
inline constexpr char kMessage[] = "message";

template <typename... Args>
void Record(Context& context, const char* text, const Args&... args) {
  boost::format format(text);
  (format % ... % args);
  context.AddError(format.str());
}

}  // namespace tarvo::protocolv3::validate::texts
