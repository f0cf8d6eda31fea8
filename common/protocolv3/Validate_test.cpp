/*
 * Checks ValidateMessage against tables of JSON messages, comparing the whole list of texts, so a
 * missing, extra or reordered text fails its row. Three functions declare the larger schemas: a
 * small greeting, one with a member per validator kind, and one that nests objects in arrays and
 * maps. ExpectCases parses each row, validates it and labels a failure with the row's label and
 * message. The last tests go past the tables, to the exception for overlapping error sets and to
 * copied schemas. Each test builds its own schemas, so the tests share no state and can run in any
 * order.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/protocolv3/Array.h"
#include "common/protocolv3/Map.h"
#include "common/protocolv3/Object.h"
#include "common/protocolv3/Scalars.h"
#include "common/protocolv3/Schema.h"
#include "common/protocolv3/SchemaTestCases.h"

namespace tarvo::protocolv3::validate {
namespace {

// The greeting as the framework's own examples describe it.
Schema MakeHello() {
  // Int(3, 3) has equal inclusive bounds, so 3 is the one value that passes. The display name
  // "protocol" and the key "proto" differ, which lets the rows tell them apart: a wrong value is
  // reported under the name alone, an absent member under the name with its key.
  return Schema("hello", "hello")
      .Add("protocol", "proto", Int(3, 3), kRequired)
      .Add("ping", "ping", Int(), kRequired);
}

// jsoncpp's empty() is true for null, [] and {}, and ValidateMessage tests it before the type, so
// these three share the text "empty object". A non-empty array such as [{"cmd":"hello"}] passes
// that test and is refused by its type instead.
TEST(ValidateMessage, MessageAndMetaFields) {
  // The number after "wrong type" is jsoncpp's ValueType: 0 null, 1 integer, 3 real, 4 string, 5
  // boolean, 6 array, 7 object. Changing how the type is printed breaks these rows in every table.
  // Texts follow declaration order, with the constructor's rules for cmd and tag ahead of the
  // added members.
  ExpectCases(MakeHello(), {
      {"valid", R"({"cmd":"hello","tag":"t1","proto":3,"ping":30})", {}},
      {"extra members are not looked at",
       R"({"cmd":"hello","tag":"t1","proto":3,"ping":30,"x":[1,{}],"y":null})", {}},
      {"empty object", "{}", {"/hello: empty object"}},
      {"null", "null", {"/hello: empty object"}},
      {"empty array", "[]", {"/hello: empty object"}},
      // Not an object at all: jsoncpp would throw on the member look-ups.
      {"number", "42", {"/hello: message has wrong type: 1"}},
      {"string", R"("hello")", {"/hello: message has wrong type: 4"}},
      {"array", R"([{"cmd":"hello"}])", {"/hello: message has wrong type: 6"}},
      {"no cmd", R"({"tag":"t","proto":3,"ping":30})", {"/hello: missing meta <cmd>"}},
      {"other command", R"({"cmd":"login","tag":"t","proto":3,"ping":30})",
       {"/hello: wrong command login"}},
      {"command compared with case", R"({"cmd":"Hello","tag":"t","proto":3,"ping":30})",
       {"/hello: wrong command Hello"}},
      {"cmd not a string", R"({"cmd":7,"tag":"t","proto":3,"ping":30})",
       {"/hello: cmd has wrong type: 1"}},
      {"empty cmd", R"({"cmd":"","tag":"t","proto":3,"ping":30})", {"/hello: cmd is empty"}},
      {"no tag", R"({"cmd":"hello","proto":3,"ping":30})", {"/hello: missing meta <tag>"}},
      {"empty tag", R"({"cmd":"hello","tag":"","proto":3,"ping":30})", {"/hello: tag is empty"}},
      {"boolean tag", R"({"cmd":"hello","tag":true,"proto":3,"ping":30})",
       {"/hello: tag has wrong type: 5"}},
      {"only a cmd", R"({"cmd":"hello"})",
       {"/hello: missing meta <tag>", "/hello: protocol is missing (key 'proto')",
        "/hello: ping is missing (key 'ping')"}},
  });
}

// Covers the order of Int's tests: type, then 32-bit range, then bounds. A "proto" of -5000000000
// is also below the minimum 3, yet gives just the range text. 1e10 is a whole number within 64
// bits, so it gets as far as the range test and is printed in full; jsoncpp does not count 1e30 as
// integral, so it already fails as a real, type 3.
TEST(ValidateMessage, IntBoundsAndTypes) {
  ExpectCases(MakeHello(), {
      {"below minimum, then missing member still reported", R"({"cmd":"hello","tag":"t","proto":2})",
       {"/hello: protocol minValue violation: 2 < 3", "/hello: ping is missing (key 'ping')"}},
      {"above maximum", R"({"cmd":"hello","tag":"t","proto":4,"ping":30})",
       {"/hello: protocol maxValue violation: 4 > 3"}},
      {"integral real", R"({"cmd":"hello","tag":"t","proto":3.0,"ping":30})", {}},
      {"fractional real", R"({"cmd":"hello","tag":"t","proto":3.5,"ping":30})",
       {"/hello: protocol has wrong type: 3"}},
      // After the first fault member values are no longer tested.
      {"string number, string ping", R"({"cmd":"hello","tag":"t","proto":"3","ping":"x"})",
       {"/hello: protocol has wrong type: 4"}},
      {"array", R"({"cmd":"hello","tag":"t","proto":[3,4],"ping":30})",
       {"/hello: protocol has wrong type: 6"}},
      {"null is present but of the wrong type", R"({"cmd":"hello","tag":"t","proto":3,"ping":null})",
       {"/hello: ping has wrong type: 0"}},
      {"boolean", R"({"cmd":"hello","tag":"t","proto":3,"ping":true})",
       {"/hello: ping has wrong type: 5"}},
      {"negative unbounded", R"({"cmd":"hello","tag":"t","proto":3,"ping":-2147483648})", {}},
      {"largest 32-bit", R"({"cmd":"hello","tag":"t","proto":3,"ping":2147483647})", {}},
      // Numbers a 32-bit field cannot hold; jsoncpp throws on converting them.
      {"beyond 32 bits", R"({"cmd":"hello","tag":"t","proto":3,"ping":2147483648})",
       {"/hello: ping is out of 32-bit range: 2147483648"}},
      {"below 32 bits", R"({"cmd":"hello","tag":"t","proto":-5000000000,"ping":1})",
       {"/hello: protocol is out of 32-bit range: -5000000000"}},
      {"largest unsigned 64-bit", R"({"cmd":"hello","tag":"t","proto":3,"ping":18446744073709551615})",
       {"/hello: ping is out of 32-bit range: 18446744073709551615"}},
      {"integral real beyond 32 bits", R"({"cmd":"hello","tag":"t","proto":3,"ping":1e10})",
       {"/hello: ping is out of 32-bit range: 10000000000"}},
      {"real beyond 64 bits is not integral", R"({"cmd":"hello","tag":"t","proto":3,"ping":1e30})",
       {"/hello: ping has wrong type: 3"}},
  });
}

// One optional top-level member per validator kind, so that each row tests
// one kind alone.
Schema MakeKinds() {
  // Arrays are declared in two forms: element rule first with an allow-empty flag, or a fixed size
  // first with the element rule. Array<Int>(3, Int(0, 255)) therefore wants exactly three numbers
  // from 0 to 255, and Array<Int>(0, Int()) accepts [] but refuses [1] by its size. Since every
  // member is optional, a row may leave out all those it does not test; a required one added here
  // would put a missing-member text into most rows.
  return Schema("kinds", "kinds")
      .Add("low", "low", Int(-1, boost::none), kOptional)
      .Add("high", "high", Int(boost::none, 10), kOptional)
      .Add("text", "text", String(kEmptyRefused), kOptional)
      .Add("blank", "blank", String(kEmptyAllowed), kOptional)
      .Add("color", "color", StringEnum({"red", "green", ""}), kOptional)
      .Add("width", "width", IntEnum({32, 64}), kOptional)
      .Add("flag", "flag", Bool(), kOptional)
      .Add("point", "point", Object("xy").Add("x", "x", Int(), kRequired).Add("y", "y", Int(), kOptional),
           kOptional)
      .Add("anything", "any", Object("loose"), kOptional)
      .Add("names", "names", Array<String>(String(kEmptyRefused), kEmptyRefused), kOptional)
      .Add("maybe", "maybe", Array<String>(String(kEmptyRefused), kEmptyAllowed), kOptional)
      .Add("triple", "triple", Array<Int>(3, Int(0, 255)), kOptional)
      .Add("none", "none", Array<Int>(0, Int()), kOptional)
      .Add("flags", "flags", Map<Bool>(Bool(), kEmptyRefused), kOptional)
      .Add("options", "options", Map<Bool>(Bool(), kEmptyAllowed), kOptional);
}

TEST(ValidateMessage, EveryValidatorKind) {
  // The width 4294967328 is 2^32 + 32: cut down to 32 bits it would become 32, a listed value, so
  // the row fails if IntEnum ever narrows before comparing. Faults of a container as a whole stay
  // at "/kinds", while those of its elements move one level down, as in "/kinds/names: #1 is
  // empty". Elements are numbered from 0, so in [256,0,-1] the faults are #0 and #2.
  ExpectCases(MakeKinds(), {
      {"all absent", R"({"cmd":"kinds","tag":"t"})", {}},
      {"all present and right",
       R"({"cmd":"kinds","tag":"t","low":-1,"high":10,"text":"a","blank":"","color":"",
           "width":64,"flag":false,"point":{"x":1},"any":{"whatever":[]},"names":["a"],
           "maybe":[],"triple":[0,128,255],"none":[],"flags":{"b":true},"options":{}})",
       {}},
      {"min only", R"({"cmd":"kinds","tag":"t","low":-2})", {"/kinds: low minValue violation: -2 < -1"}},
      {"min only, far above", R"({"cmd":"kinds","tag":"t","low":2147483647})", {}},
      {"max only", R"({"cmd":"kinds","tag":"t","high":11})", {"/kinds: high maxValue violation: 11 > 10"}},
      {"string empty", R"({"cmd":"kinds","tag":"t","text":""})", {"/kinds: text is empty"}},
      {"string wrong type", R"({"cmd":"kinds","tag":"t","text":1.5})", {"/kinds: text has wrong type: 3"}},
      {"string null", R"({"cmd":"kinds","tag":"t","blank":null})", {"/kinds: blank has wrong type: 0"}},
      {"enum other value", R"({"cmd":"kinds","tag":"t","color":"blue"})",
       {"/kinds: color has invalid value: blue"}},
      {"enum is case-sensitive", R"({"cmd":"kinds","tag":"t","color":"Red"})",
       {"/kinds: color has invalid value: Red"}},
      {"enum wrong type", R"({"cmd":"kinds","tag":"t","color":["red"]})", {"/kinds: color has wrong type: 6"}},
      {"int enum other value", R"({"cmd":"kinds","tag":"t","width":16})",
       {"/kinds: width has invalid value: 16"}},
      {"int enum integral real", R"({"cmd":"kinds","tag":"t","width":32.0})", {}},
      {"int enum string", R"({"cmd":"kinds","tag":"t","width":"32"})", {"/kinds: width has wrong type: 4"}},
      {"int enum beyond 32 bits", R"({"cmd":"kinds","tag":"t","width":4294967328})",
       {"/kinds: width has invalid value: 4294967328"}},
      {"bool from number", R"({"cmd":"kinds","tag":"t","flag":1})", {"/kinds: flag has wrong type: 1"}},
      {"bool from string", R"({"cmd":"kinds","tag":"t","flag":"true"})", {"/kinds: flag has wrong type: 4"}},
      {"object wrong type", R"({"cmd":"kinds","tag":"t","point":null})", {"/kinds: point has wrong type: 0"}},
      {"object empty", R"({"cmd":"kinds","tag":"t","point":{}})", {"/kinds: point is empty object (xy)"}},
      // Every member optional, still refused when empty.
      {"memberless object empty", R"({"cmd":"kinds","tag":"t","any":{}})",
       {"/kinds: anything is empty object (loose)"}},
      {"object member missing, under the object's own name", R"({"cmd":"kinds","tag":"t","point":{"y":2}})",
       {"/kinds/xy: x is missing (key 'x')"}},
      {"object member wrong", R"({"cmd":"kinds","tag":"t","point":{"x":"1"}})",
       {"/kinds/xy: x has wrong type: 4"}},
      {"array wrong type", R"({"cmd":"kinds","tag":"t","names":{"0":"a"}})",
       {"/kinds: names has wrong type: 7"}},
      {"array refused empty", R"({"cmd":"kinds","tag":"t","names":[]})", {"/kinds: names is empty"}},
      {"array allowed empty", R"({"cmd":"kinds","tag":"t","maybe":[]})", {}},
      // Every element is tested even after an earlier one failed.
      {"array elements", R"({"cmd":"kinds","tag":"t","names":["a","",7,"b"]})",
       {"/kinds/names: #1 is empty", "/kinds/names: #2 has wrong type: 1"}},
      {"sized array short", R"({"cmd":"kinds","tag":"t","triple":[1,2]})",
       {"/kinds: triple should be size of 3"}},
      {"sized array long", R"({"cmd":"kinds","tag":"t","triple":[1,2,3,4]})",
       {"/kinds: triple should be size of 3"}},
      // A sized array refuses the empty one as empty, not by its size.
      {"sized array empty", R"({"cmd":"kinds","tag":"t","triple":[]})", {"/kinds: triple is empty"}},
      {"sized array element", R"({"cmd":"kinds","tag":"t","triple":[256,0,-1]})",
       {"/kinds/triple: #0 maxValue violation: 256 > 255", "/kinds/triple: #2 minValue violation: -1 < 0"}},
      {"size 0 takes only the empty array", R"({"cmd":"kinds","tag":"t","none":[1]})",
       {"/kinds: none should be size of 0"}},
      {"map wrong type", R"({"cmd":"kinds","tag":"t","flags":[true]})", {"/kinds: flags has wrong type: 6"}},
      {"map refused empty", R"({"cmd":"kinds","tag":"t","flags":{}})", {"/kinds: flags is empty"}},
      {"map allowed empty", R"({"cmd":"kinds","tag":"t","options":{}})", {}},
      // Entries come in ascending key order whatever the text's order.
      {"map entries", R"({"cmd":"kinds","tag":"t","flags":{"z":0,"a":"no","m":true}})",
       {"/kinds/flags: key: a has wrong type: 4", "/kinds/flags: key: z has wrong type: 1"}},
  });
}

// Objects in arrays and maps inside objects, with required and optional
// members at every level.
Schema MakeNested() {
  // One leaf rule serves both the array and the map below, so a change to it shifts the expected
  // texts of both. Its own name "leaf", not an index or a map key, becomes the path component for
  // faults of its members.
  Object leaf = Object("leaf").Add("id", "id", Int(), kRequired).Add("tags", "tags",
      Array<String>(String(kEmptyRefused), kEmptyAllowed), kOptional);
  // The object's name "branch" differs from the member "root" that holds it, and paths use the
  // former: "/tree/branch", never "/tree/root".
  Object branch = Object("branch")
      .Add("name", "name", String(kEmptyRefused), kRequired)
      .Add("leaves", "leaves", Array<Object>(leaf, kEmptyAllowed), kOptional)
      .Add("by_key", "map", Map<Object>(leaf, kEmptyAllowed), kOptional);
  // "count" must stay declared after "root": the rows rely on it being reached once a fault inside
  // "root" is recorded. Its minimum 0 makes -1 a fault that goes unreported there, while its
  // absence is still reported.
  return Schema("tree", "tree")
      .Add("root", "root", branch, kRequired)
      .Add("count", "count", Int(0, boost::none), kRequired);
}

TEST(ValidateMessage, NestingPathsAndTheStopAfterTheFirstFault) {
  // In the array row, element 1 is {} and is named by its index, element 2 lacks "id" and is
  // reported under "leaves/leaf" without one, and element 3 is the number 5, type 1. In the map
  // row "a" is visited before "b", so the empty object comes first, and the text about b's missing
  // "id" does not say which key it belongs to.
  ExpectCases(MakeNested(), {
      {"valid",
       R"({"cmd":"tree","tag":"t","count":1,"root":{"name":"r","leaves":[{"id":1,"tags":["a"]}],
           "map":{"k":{"id":2}}}})",
       {}},
      {"missing required at two levels", R"({"cmd":"tree","tag":"t","root":{"leaves":[]}})",
       {"/tree/branch: name is missing (key 'name')", "/tree: count is missing (key 'count')"}},
      // Texts about an element itself carry its index; texts about its
      // members carry the array's path and the object's own name.
      {"array of objects",
       R"({"cmd":"tree","tag":"t","count":1,"root":{"name":"r","leaves":[{"id":1},{},{"tags":[]},5]}})",
       {"/tree/branch/leaves: #1 is empty object (leaf)",
        "/tree/branch/leaves/leaf: id is missing (key 'id')",
        "/tree/branch/leaves: #3 has wrong type: 1"}},
      // A map nests with its member's display name, not its key ("map").
      {"map of objects",
       R"({"cmd":"tree","tag":"t","count":1,"root":{"name":"r","map":{"b":{"tags":["x"]},"a":{}}}})",
       {"/tree/branch/by_key: key: a is empty object (leaf)",
        "/tree/branch/by_key/leaf: id is missing (key 'id')"}},
      // The first fault is deep; later values ("count" -1) are not tested,
      // but later absences are still reported.
      {"deep fault stops later values",
       R"({"cmd":"tree","tag":"t","count":-1,"root":{"name":"r","leaves":[{"id":1,"tags":[""]}]}})",
       {"/tree/branch/leaves/leaf/tags: #0 is empty"}},
      // After a fault the arrays reached later are not entered.
      {"later array not entered",
       R"({"cmd":"tree","tag":"t","count":1,"root":{"name":"","leaves":[{},{"id":"x"}]}})",
       {"/tree/branch: name is empty"}},
      // A fault in the meta fields already keeps "root" from being entered.
      {"meta fault first",
       R"({"cmd":"tree","tag":"","root":{"name":5}})",
       {"/tree: tag is empty", "/tree: count is missing (key 'count')"}},
  });
}

TEST(ValidateMessage, ErrorCodeSets) {
  // An empty set sets no condition: here any code but "OK" is refused by the valid set alone, and
  // in the next schema any non-empty code but "OK" passes.
  const Schema only_ok = Schema("answer", "answer").AddError({"OK"}, {});
  const Schema not_ok = Schema("answer", "answer").AddError({}, {"OK"});
  const Schema both = Schema("answer", "answer").AddError({"OK", "busy"}, {"ACK"});
  // In the last row all three meta rules report, although the first has already failed: cmd, tag
  // and err are judged even after a fault, unlike the values of ordinary members.
  ExpectCases(only_ok, {
      {"OK", R"({"cmd":"answer","tag":"t","err":"OK"})", {}},
      {"case matters", R"({"cmd":"answer","tag":"t","err":"ok"})", {"/answer: error is not in valid set: ok"}},
      {"ACK", R"({"cmd":"answer","tag":"t","err":"ACK"})", {"/answer: error is not in valid set: ACK"}},
      {"no err", R"({"cmd":"answer","tag":"t"})", {"/answer: missing meta <err>"}},
      {"empty err", R"({"cmd":"answer","tag":"t","err":""})", {"/answer: err is empty"}},
      {"err not a string", R"({"cmd":"answer","tag":"t","err":0})", {"/answer: err has wrong type: 1"}},
      {"every meta field wrong", R"({"cmd":"x","err":"no"})",
       {"/answer: wrong command x", "/answer: missing meta <tag>", "/answer: error is not in valid set: no"}},
  });
  ExpectCases(not_ok, {
      {"OK", R"({"cmd":"answer","tag":"t","err":"OK"})", {"/answer: error is in invalid set: OK"}},
      {"other code", R"({"cmd":"answer","tag":"t","err":"busy"})", {}},
      {"lower-case ok is another code", R"({"cmd":"answer","tag":"t","err":"ok"})", {}},
  });
  // "ACK" breaks both conditions but gives one text, since the check ends at the valid set. As the
  // sets may not overlap, a code in the invalid set can never be in a non-empty valid one.
  ExpectCases(both, {
      {"valid", R"({"cmd":"answer","tag":"t","err":"busy"})", {}},
      // The valid set is tested first.
      {"outside both", R"({"cmd":"answer","tag":"t","err":"ACK"})", {"/answer: error is not in valid set: ACK"}},
  });
}

TEST(ValidateMessage, OverlappingErrorSetsThrow) {
  // A try block rather than EXPECT_THROW, because the wording of the exception is compared as well
  // as its type.
  try {
    Error({"OK", "busy"}, {"busy"});
    // Reached only if the constructor returns normally; FAIL then leaves the test at once.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "valid and invalid sets overlap");
  }
  Schema schema("answer", "answer");
  // AddError constructs the rule before it calls push_back, so the exception leaves the list with
  // just the two rules for cmd and tag that the Schema constructor put there.
  EXPECT_THROW(schema.AddError({"OK"}, {"OK"}), std::invalid_argument);
  // The refused rule was not added.
  EXPECT_EQ(schema.members.size(), 2u);
  // Two empty sets have no code in common, so they do not count as overlapping.
  EXPECT_NO_THROW(Error({}, {}));
  EXPECT_NO_THROW(Error({"OK"}, {"ACK"}));
}

TEST(ValidateMessage, CopiesShareTheDeclarationAndValidateAlike) {
  const Schema original = MakeNested();
  const Schema copy = original;  // NOLINT: the copy is the point
  // The empty object under "a" is a deliberate fault: both schemas must produce the same text,
  // where a valid message would only compare two empty lists.
  const auto message = ParseJson(R"({"cmd":"tree","tag":"t","count":1,"root":{"name":"r","map":{"a":{}}}})");
  EXPECT_EQ(ValidateMessage(copy, message), ValidateMessage(original, message));
  // ASSERT, not EXPECT: the loop indexes both lists by the copy's size, and going on with a
  // shorter original would read past its end.
  ASSERT_EQ(copy.members.size(), original.members.size());
  for (size_t i = 0; i < copy.members.size(); ++i) {
    // Compares addresses, not contents: copying a Schema copies the shared pointers, so both lists
    // must point at the very same rule objects. A deep copy would validate alike and still fail
    // here.
    EXPECT_EQ(copy.members[i].get(), original.members[i].get());
  }
}

}  // namespace
}  // namespace tarvo::protocolv3::validate
