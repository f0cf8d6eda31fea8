/*
 * Checks the text form of the serial settings in both directions, and the equality of records.
 * Accepted texts are parsed into a record, compared field by field and formatted again, which
 * shows the normal form of a loosely written text. Refused texts must give their reason and leave
 * the record as it was, which the last check of that test settles with the record's own equality.
 */
#include "tolmusb/win/com/ConnectionSettings.h"

#include <gtest/gtest.h>

namespace tarvo::COM {
namespace {

// In the last row the white space and plus sign before 2400 are skipped, and Q is neither X nor P,
// so flow control ends as 2 and the formatted text has no fifth item.
TEST(ConnectionSettingsTest, FormatsAndParsesTheSerialText) {
  struct Case {
    const char16_t* text;
    int baud, parity, data_bits, stop_bits, flow_control;
    const char16_t* formatted;  // the parsed record formatted again
  } cases[] = {
      {u"9600,N,8,1", 9600, 0, 8, 0, 2, u"9600,N,8,1"},
      {u"19200,E,7,1.5,P", 19200, 2, 7, 1, 1, u"19200,E,7,1.5,P"},
      {u"115200,O,8,2,X", 115200, 1, 8, 2, 0, u"115200,O,8,2,X"},
      {u"300,M,5,1", 300, 3, 5, 0, 2, u"300,M,5,1"},
      {u"300,S,6,1", 300, 4, 6, 0, 2, u"300,S,6,1"},
      // Lower case is not a parity letter: none.
      {u"9600,n,8,1", 9600, 0, 8, 0, 2, u"9600,N,8,1"},
      // Only the baud rate: the rest of the (default) record stays.
      {u"4800", 4800, 0, 8, 0, 2, u"4800,N,8,1"},
      // Empty items count; a sixth item ends the parsing.
      {u"9600,,8,,P,junk", 9600, 0, 8, 0, 1, u"9600,N,8,1,P"},
      {u" +2400,E,7,2,Q", 2400, 2, 7, 2, 2, u"2400,E,7,2"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(std::string(one.formatted, one.formatted + std::u16string(one.formatted).size()));
    ConnectionSettings settings;
    settings.flow_control = 1;  // parsing sets it even when the text has no item for it
    // A marker that shows a successful parse leaves the caller's error text alone.
    std::string error = "untouched";
    ASSERT_TRUE(settings.ParseSerialText(one.text, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(settings.baud_rate, one.baud);
    EXPECT_EQ(settings.parity, one.parity);
    EXPECT_EQ(settings.data_bits, one.data_bits);
    EXPECT_EQ(settings.stop_bits, one.stop_bits);
    EXPECT_EQ(settings.flow_control, one.flow_control);
    EXPECT_EQ(settings.FormatSerialText(), one.formatted);
  }
}

TEST(ConnectionSettingsTest, OutOfRangeValuesAreRefusedWithTheReason) {
  struct Case {
    const char16_t* text;
    const char* reason;
  } cases[] = {
      {u"", "baud rate 0 is outside 1..4000000"},
      {u"fast,N,8,1", "baud rate 0 is outside 1..4000000"},
      {u"-9600,N,8,1", "baud rate -9600 is outside 1..4000000"},
      {u"99999999999999999999,N,8,1", "outside 1..4000000"},
      {u"9600,N,9,1", "data bits 9 are outside 5..8"},
      {u"9600,N,4,1", "data bits 4 are outside 5..8"},
      {u"9600,N,,1", "data bits 0 are outside 5..8"},
      {u"9600,N,8,3", "stop bits must be 1, 1.5 or 2"},
      {u"9600,N,8,0", "stop bits must be 1, 1.5 or 2"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.reason);
    ConnectionSettings settings;
    // Differs from the default and from the 9600 in the rows refused for data or stop bits. There
    // the baud rate has already been accepted when the refusal comes, so storing it early would
    // show in the comparison below.
    settings.baud_rate = 1200;
    const ConnectionSettings before = settings;
    std::string error;
    EXPECT_FALSE(settings.ParseSerialText(one.text, error));
    // Searched for as a part of the message because the row with twenty nines leaves out the
    // number, which the parser reports clamped.
    EXPECT_NE(error.find(one.reason), std::string::npos) << error;
    EXPECT_EQ(settings, before) << "a refused text changes nothing";
  }
}

TEST(ConnectionSettingsTest, DefaultsFormatAndEveryFieldCountsForEquality) {
  ConnectionSettings settings;
  EXPECT_EQ(settings.FormatSerialText(), u"9600,N,8,1");
  // Outside 0..4, so no letter stands for it: the item stays empty but its commas remain, and the
  // later items keep their places.
  settings.parity = 7;
  EXPECT_EQ(settings.FormatSerialText(), u"9600,,8,1");

  EXPECT_EQ(ConnectionSettings(), ConnectionSettings());
  const std::function<void(ConnectionSettings&)> changes[] = {
      [](ConnectionSettings& s) { s.text1 = u"x"; },       [](ConnectionSettings& s) { s.number4 = 1; },
      [](ConnectionSettings& s) { s.lines2[2] = 0; },      [](ConnectionSettings& s) { s.text7 = u"auth2.dll"; },
      [](ConnectionSettings& s) { s.number11 = 1; },       [](ConnectionSettings& s) { s.entries.push_back({u"a", 1}); },
      [](ConnectionSettings& s) { s.bytes13and14[1] = 1; }, [](ConnectionSettings& s) { s.packet_mode = 3; },
  };
  // Each change starts from a fresh default record, so the one field it touches must be enough to
  // make the records differ, be it the last element of an array or an added entry.
  for (const auto& change : changes) {
    ConnectionSettings other;
    change(other);
    EXPECT_NE(other, ConnectionSettings());
  }
}

}  // namespace
}  // namespace tarvo::COM
