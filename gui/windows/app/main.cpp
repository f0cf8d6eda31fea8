// The desktop client program.
#include <memory>

#include "gui/windows/app/ClientController.h"
#include "gui/windows/app/TarvoGuiApp.h"
#include "gui/windows/automation/AutomationHook.h"
#include "gui/windows/i18n/ClientPaths.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/utils/ClientLogging.h"
#include "gui/windows/utils/Launch.h"
#include "platform/ui/window/Dialog.h"
#include "platform/ui/window/MessageLoop.h"

namespace ui = platform::ui;

int main() {
  SetupClientLogging();
  if (!ui::MessageLoop::Start()) return 1;
  // Tests that drive the program read back what it shows; off unless asked.
  const std::unique_ptr<tarvo::gui::AutomationHook> automation = tarvo::gui::AutomationHook::StartFromEnvironment();
  std::u16string folder;
  GetExecutableFolder(folder);
  // The controller's shell: links, the file manager and the login dialog's
  // front; the application keeps its own for the main window.
  const std::unique_ptr<ui::Shell> shell = ui::Shell::Create();
  CClientController controller;
  CTarvoGuiApp app(controller, {[](ui::TrayIcon::Delegate* delegate) { return ui::TrayIcon::Create(delegate); },
                                ui::Shell::Create(), std::filesystem::path(folder), GetLaunchArguments(),
                                controller.ViewParts(),
                                [](ui::Wnd* owner, const std::u16string& text, unsigned icon) {
                                  ui::MessageBox(owner, text, TranslateId(IDS_APP_NAME), ui::mb::kOk | icon);
                                }});
  controller.AttachApp(app, *shell);
  return app.Run();
}
