// Finding objects by name: the type a caller asks for is checked, links are
// followed, and a symbolic link can be opened and read.

#include <gtest/gtest.h>

#include "platform/kernel/ObjectManager.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/Security.h"
#include "platform/kernel/testing/KernelFixture.h"
#include "platform/kernel/testing/ToyControlDriver.h"

namespace ksim {
namespace {

// Loads the toy driver before each test body, so the driver object, its device and its DOS link
// are already there to be looked up by name.
class ObjectNamesTest : public testing::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    EnterTestImage("object-names-test");
    LoadDriver("ksimtoy", &toy::DriverEntry);
  }
};

// Names match without regard to case, and a null type accepts whatever object is found. The check
// applies to the object at the end of the links: \DosDevices\KsimToy asked for as an event gives a
// type mismatch, not a missing name.
TEST_F(ObjectNamesTest, ReferenceByNameChecksTheType) {
  struct Case {
    const char16_t* name;
    ObjectType* type;
    NtStatus result;
  } cases[] = {
      {u"\\Driver\\ksimtoy", io::DriverObjectType(), status::kSuccess},
      {u"\\driver\\KSIMTOY", nullptr, status::kSuccess},
      {u"\\Driver\\ksimtoy", io::DeviceObjectType(), status::kObjectTypeMismatch},
      {u"\\Device\\KsimToy", io::DeviceObjectType(), status::kSuccess},
      // Through the DOS link.
      {u"\\??\\KsimToy", io::DeviceObjectType(), status::kSuccess},
      {u"\\DosDevices\\KsimToy", ex::EventObjectType(), status::kObjectTypeMismatch},
      {u"\\Device\\Missing", nullptr, status::kObjectNameNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    UnicodeString name = MakeUnicodeString(reinterpret_cast<const Wchar*>(c.name));
    void* object = nullptr;
    EXPECT_EQ(ob::ReferenceObjectByName(&name, 0, nullptr, 0, c.type, ProcessorMode::kKernel,
                                        nullptr, &object),
              c.result);
    // A failed lookup has to leave the pointer null. A successful one hands over a reference,
    // which the loop gives back.
    EXPECT_EQ(object != nullptr, c.result == status::kSuccess);
    if (object) ob::DereferenceObject(object);
  }
}

// Replaces the device's DACL with a single entry for the administrators, then opens the device
// from processes whose tokens carry different SIDs.
TEST_F(ObjectNamesTest, AnOpenNeedsAnEntryForOneOfTheTokensSids) {
  const Sid* admins = se::Exports()->aliases_admins_sid;
  // In the Windows layout the list takes 32 bytes: 8 for the header, 8 for the entry's header and
  // mask, and 16 for the administrators' SID.
  alignas(8) uint8_t acl_bytes[64];
  auto* acl = reinterpret_cast<Acl*>(acl_bytes);
  ASSERT_EQ(rtl::CreateAcl(acl, sizeof(acl_bytes), kAclRevision), status::kSuccess);
  ASSERT_EQ(rtl::AddAccessAllowedAce(acl, kAclRevision, Access::kGenericAll, admins), status::kSuccess);
  SecurityDescriptor descriptor{};
  ASSERT_EQ(rtl::CreateSecurityDescriptor(&descriptor, kSecurityDescriptorRevision), status::kSuccess);
  ASSERT_EQ(rtl::SetDaclSecurityDescriptor(&descriptor, true, acl, false), status::kSuccess);
  UnicodeString name = MakeUnicodeString(u"\\Device\\KsimToy");
  void* device = nullptr;
  ASSERT_EQ(ob::ReferenceObjectByName(&name, 0, nullptr, 0, io::DeviceObjectType(),
                                      ProcessorMode::kKernel, nullptr, &device),
            status::kSuccess);
  Handle handle = nullptr;
  // Changing the DACL needs a handle with WRITE_DAC access, so the referenced pointer is turned
  // into one first.
  ASSERT_EQ(ob::OpenObjectByPointer(device, ObjAttribute::kKernelHandle, nullptr, Access::kWriteDac,
                                    nullptr, ProcessorMode::kKernel, &handle),
            status::kSuccess);
  ASSERT_EQ(zw::SetSecurityObject(handle, kDaclSecurityInformation, &descriptor), status::kSuccess);
  zw::Close(handle);
  ob::DereferenceObject(device);

  // S-1-5-21-1-2-3-1001.
  const std::vector<uint8_t> user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                                     2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
  struct Case {
    const char* what;
    // An empty list means an unrestricted process, not one without rights: it opens the device
    // although it names no SID that the entry allows.
    std::vector<std::vector<uint8_t>> token;
    NtStatus result;
  } cases[] = {
      {"the unrestricted token", {}, status::kSuccess},
      {"a user", {user}, status::kAccessDenied},
      {"a user among the administrators", {user, ob::SidBytes(admins)}, status::kSuccess},
  };
  for (const Case& c : cases) {
    std::shared_ptr<UserProcess> process = NewUserProcess(c.what);
    process->process()->set_token_sids(c.token);
    Handle file = nullptr;
    EXPECT_EQ(process->Open("\\\\.\\KsimToy", &file), c.result) << c.what;
    if (file) {
      EXPECT_EQ(process->Close(file), status::kSuccess);
    }
  }
}

TEST_F(ObjectNamesTest, SymbolicLinkOpenedAndRead) {
  UnicodeString name = MakeUnicodeString(u"\\GLOBAL??\\KsimToy");
  ObjectAttributes attributes{};
  attributes.length = sizeof(attributes);
  attributes.object_name = &name;
  attributes.attributes = ObjAttribute::kKernelHandle;
  Handle link = nullptr;
  ASSERT_EQ(zw::OpenSymbolicLinkObject(&link, 0, &attributes), status::kSuccess);
  Wchar storage[64];
  // The sizes in a UnicodeString are bytes, so 8 leaves room for four characters and the first
  // query has to fail.
  UnicodeString target{0, 8, storage};
  uint32_t needed = 0;
  EXPECT_EQ(zw::QuerySymbolicLinkObject(link, &target, &needed), status::kBufferTooSmall);
  // The size reported leaves out the terminator: 15 characters make 30 bytes, while sizeof the
  // literal is 32.
  EXPECT_EQ(needed, sizeof(u"\\Device\\KsimToy") - 2);
  target.maximum_length = sizeof(storage);
  ASSERT_EQ(zw::QuerySymbolicLinkObject(link, &target, &needed), status::kSuccess);
  // The text is cut by its length, halved from bytes to characters, so the check does not rely on
  // a terminating zero.
  EXPECT_EQ(std::u16string(target.buffer, target.length / 2), u"\\Device\\KsimToy");
  EXPECT_EQ(zw::Close(link), status::kSuccess);
  UnicodeString missing = MakeUnicodeString(u"\\GLOBAL??\\Nothing");
  attributes.object_name = &missing;
  EXPECT_EQ(zw::OpenSymbolicLinkObject(&link, 0, &attributes), status::kObjectNameNotFound);
}

}  // namespace
}  // namespace ksim
