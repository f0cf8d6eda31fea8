/*
 * Runs the waiting page: an icon above a title, and a timer whose ticks go to the container as
 * page events. Show starts the timer at the normal period and Hide stops it, while SetPageMode
 * reveals the title and can change the period. They share period_ms_, which is nonzero just while
 * a timer runs and decides whether a tick counts. Escape sends an event of its own.
 */
#include "gui/windows/view/SplashPage.h"

#include <chrono>
#include <ctime>

#include "common/Core/Logging.h"
#include "gui/windows/Scaling.h"
#include "gui/windows/i18n/StringIds.h"
#include "gui/windows/view/IMultipageContainer.h"
#include "gui/windows/view/PageIds.h"

namespace ui = platform::ui;

namespace {
constexpr unsigned kSplashIconImage = 1099;
constexpr unsigned kVirtualKeyEscape = 0x1B;
constexpr platform::ui::ColorRef kTitleColor = 0x646464;
}  // namespace

CSplashPage::CSplashPage(std::function<bool()> is_default_size) : is_default_size_(std::move(is_default_size)) {
  size_ = {300, 300};
  SetBackgroundColor(kBackground);
}

bool CSplashPage::CreatePage(ui::Wnd* parent) {
  TARVO_LOGGER(logger);
  logger.Info("SplashPage: create page");
  return CreatePageWindow(parent, u"SplashPage");
}

void CSplashPage::CreateChildren() {
  icon_.SetImageById(kSplashIconImage);
  icon_.SetBackgroundColor(GetBackgroundColor());
  icon_.Create({0, 0}, this);
  title_.SetText(TranslateId(IDSP_VLM_SPLASH_LOADING));
  title_.SetFont(ScaleY(17), false, false);
  title_.SetTextColor(kTitleColor);
  title_.SetBackgroundColor(GetBackgroundColor());
  // Shown by the first mode that shows it.
  title_.SetVisible(false);
  title_.Create({0, 0}, this);
  LayoutChildren();
}

void CSplashPage::LayoutChildren() {
  // Centres by the current widths: in a page 360 wide, an icon 64 wide starts at x = 148. The
  // title hangs from the icon's bottom, so the icon is placed first.
  icon_.SetPosition({(size_.cx - icon_.GetSize().cx) / 2, ScaleY(172)});
  title_.SetPosition({(size_.cx - title_.GetSize().cx) / 2, icon_.GetBottom() + ScaleY(20)});
}

void CSplashPage::Show() {
  ShowWindow(true);
  SetMenuPanelVisible(true);
  StartTimer(false);
  // Without a timer no tick would come, so one event is sent at once.
  if (period_ms_ == 0 && container) container->SendPageEvent(kSplashPage, kTimerId, nullptr);
}

void CSplashPage::Hide() {
  StopTimer();
  SetMenuPanelVisible(false);
  ShowWindow(false);
}

void CSplashPage::ShowTitle() {
  title_.SetVisible(true);
  LayoutChildren();
}

void CSplashPage::SetPageMode(int mode) {
  mode_ = mode;
  switch (mode) {
    case 0:
      ShowTitle();
      break;
    case 3:
    case 4:
      ShowTitle();
      // A running timer keeps its period, so mode 3 after mode 6 stays at 5000 ms.
      if (period_ms_ == 0) StartTimer(false);
      break;
    case 6:
      ShowTitle();
      StartTimer(true);
      break;
    default:
      break;
  }
}

void CSplashPage::StartTimer(bool long_period) {
  // Stopping first leaves period_ms_ at 0 if SetTimer fails.
  StopTimer();
  const unsigned period = long_period ? kLongPeriodMs : kNormalPeriodMs;
  if (SetTimer(kTimerId, period)) period_ms_ = period;
}

void CSplashPage::StopTimer() {
  if (period_ms_ == 0) return;
  KillTimer(kTimerId);
  period_ms_ = 0;
}

ui::LRESULT CSplashPage::WindowProc(unsigned message, ui::WPARAM w, ui::LPARAM l) {
  // A tick still queued when the timer was stopped finds period_ms_ at 0 and is not reported.
  if (message == ui::msg::kTimer && w == kTimerId && period_ms_ != 0) {
    if (container) container->SendPageEvent(kSplashPage, kTimerId, nullptr);
    return 0;
  }
  if (message == ui::msg::kKeyDown && w == kVirtualKeyEscape) {
    TARVO_LOGGER(logger);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    logger.Info("SplashPage: escape pressed at %02d:%02d:%02d:%03d", local.tm_hour, local.tm_min, local.tm_sec, ms);
    if (!is_default_size_() && container) container->SendPageEvent(kSplashPage, kEscapeEvent, nullptr);
    return 0;
  }
  return CBasePage::WindowProc(message, w, l);
}
