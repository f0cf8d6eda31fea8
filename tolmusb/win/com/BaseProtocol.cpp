/*
 * Carries settings and line states to the translator's port, sends packets to the network, writes
 * received bytes to the port and words the status texts. Methods that test translator_ copy it to
 * a local first, so the pointer tested is the one used even if Detach clears the member meanwhile.
 * ConfigureLines only stores flags; ApplyLines brings them to the port, here when the port is
 * reported open.
 */
#include "tolmusb/win/com/BaseProtocol.h"

#include "common/Core/Tools.h"
#include "tolmusb/win/com/BaseComTranslator.h"
#include "tolmusb/win/com/ConnectionSettings.h"

namespace tarvo {

// A virtual port takes only its option, a real one its settings text and the remote-settings flag.
// True means a translator was set; whether the text could be applied is not passed on.
bool CBaseProtocol::Configure(const COM::ConnectionSettings& settings) {
  Translator* translator = translator_;
  if (translator == nullptr) return false;
  if (settings.virtual_port) {
    translator->SetPortOption(settings.port_option != 0);
  } else {
    translator->SetSettingsText(settings.FormatSerialText());
    translator->set_apply_remote_settings(settings.apply_remote_settings != 0);
  }
  return true;
}

bool CBaseProtocol::ConfigureLines(const COM::ConnectionSettings& settings) {
  dtr_forwarding_ = settings.lines1[0] != 0;
  rts_forwarding_ = settings.lines1[1] != 0;
  dcd_forwarding_ = settings.lines1[2] != 0;
  return true;
}

void CBaseProtocol::ApplyLines() {
  Translator* translator = translator_;
  if (translator == nullptr) return;
  translator->SetDtr(dtr_forwarding_);
  translator->SetRts(rts_forwarding_);
  translator->SetDcd(dcd_forwarding_);
}

size_t CBaseProtocol::SendThroughTranslator(const uint8_t* data, size_t count) {
  Translator* translator = translator_;
  return translator != nullptr && translator->SendToNetwork(data, count) ? count : 0;
}

// For 10 bytes, writes that move 4 and then 6 complete the loop; a write of 0 ends it and drops
// the rest.
void CBaseProtocol::WriteToPort(Translator* translator, const uint8_t* data, size_t count) {
  size_t written = 0;
  while (written < count) {
    const size_t put = translator->Write(data + written, count - written);
    if (put == 0) break;
    written += put;
  }
}

void CBaseProtocol::OnPortUnplugged(Translator* translator) {
  OnStatusText("port " + translator->port_name_utf8() + " unplugged");
}

void CBaseProtocol::OnVirtualPortCreated(Translator* translator) {
  OnStatusText("virtual port " + translator->port_name_utf8() + " created");
}

void CBaseProtocol::OnPortOpenChanged(Translator* translator, bool open) {
  if (!open) {
    OnStatusText("port " + translator->port_name_utf8() + " closed");
    return;
  }
  ApplyLines();
  std::u16string application;
  translator->GetAppName(application);
  OnStatusText("port " + translator->port_name_utf8() + " opened by " + Core::Tools::Utf16StringToUtf8(application) +
               " with " + Core::Tools::Utf16StringToUtf8(translator->GetCurrentSettingsText()));
}

void CBaseProtocol::OnConnectionLost() { OnStatusText("connection lost"); }

}  // namespace tarvo
